// The console lines through the Windows C runtime: "%S" prints a wide host
// text, whichever printf family the build uses.
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "orlune/common/console_lines.h"

namespace {

// What `print` writes to standard output, with line ends as written; into a
// file of this run's own, which two runs of the tests at once do not share.
template <typename Print>
std::string StandardOutputOf(Print print) {
  fflush(stdout);
  const int saved = _dup(_fileno(stdout));
  FILE* file = tmpfile();
  if (file == nullptr) return "(no temporary file)";
  _dup2(_fileno(file), _fileno(stdout));
  print();
  fflush(stdout);
  _dup2(saved, _fileno(stdout));
  _close(saved);
  std::string text;
  rewind(file);
  char buffer[256];
  for (size_t read; (read = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, read);
  fclose(file);
  return text;
}

std::string WithoutCarriageReturns(std::string text) {
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  return plain;
}

TEST(WindowsConsole, TheConnectingLinePrintsTheWideHostText) {
  const struct {
    const wchar_t* host;
    int port;
    const char* line;
  } cases[] = {{L"::1", 8265, "Connecting to ::1:8265...\n"},
               {L"192.168.1.20", -5, "Connecting to 192.168.1.20:-5...\n"},
               {L"tavrin.example", 65536, "Connecting to tavrin.example:65536...\n"}};
  for (const auto& each : cases) {
    EXPECT_EQ(WithoutCarriageReturns(StandardOutputOf(
                  [&] { ConsoleLines::Connecting(each.host, each.port); })),
              each.line);
  }
}

}  // namespace
