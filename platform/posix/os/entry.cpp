// The process entry: hands the arguments to wmain as wide-character strings,
// decoded by the user's locale, which also serves "%S" when it prints them.
#include <clocale>
#include <cstdlib>
#include <vector>

int wmain(int argc, wchar_t* argv[]);

namespace {

std::vector<wchar_t> Widen(const char* text) {
  const size_t length = mbstowcs(nullptr, text, 0);
  if (length == static_cast<size_t>(-1)) {
    // Not valid in the locale: take the bytes one for one.
    std::vector<wchar_t> wide;
    for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
    wide.push_back(L'\0');
    return wide;
  }
  std::vector<wchar_t> wide(length + 1);
  mbstowcs(wide.data(), text, length + 1);
  return wide;
}

}  // namespace

int main(int argc, char* argv[]) {
  setlocale(LC_ALL, "");
  std::vector<std::vector<wchar_t>> texts;
  for (int i = 0; i < argc; ++i) texts.push_back(Widen(argv[i]));
  std::vector<wchar_t*> wideArgv;
  for (auto& text : texts) wideArgv.push_back(text.data());
  wideArgv.push_back(nullptr);
  return wmain(argc, wideArgv.data());
}
