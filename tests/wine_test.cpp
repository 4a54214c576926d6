// The Windows build under Wine: orlune.exe as a process, its console lines and
// exit statuses exactly, against a private PulseAudio server; and
// orlune-tests.exe, the tests that run against the real platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loopback_listener.h"
#include "sound_server.h"

namespace {

// One Wine prefix for every test of the build, made by the first that needs it.
void UseWinePrefix() {
  const std::string prefix = WINE_PREFIX;
  setenv("WINEPREFIX", prefix.c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  unsetenv("DISPLAY");
  const int lock = open((prefix + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  flock(lock, LOCK_EX);
  struct stat info;
  if (stat((prefix + "/system.reg").c_str(), &info) != 0) {
    ChildProcess boot({"/usr/bin/wineboot", "-i"});
    EXPECT_EQ(boot.Finish(120000), 0) << boot.output().err;
  }
  flock(lock, LOCK_UN);
  close(lock);
}

bool Exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

class UnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Exists(ORLUNE_EXE) && Exists(ORLUNE_TESTS_EXE))
        << "build the windows preset first (scripts/build windows)";
    UseWinePrefix();
  }

  // Runs orlune.exe with `args`; returns what it printed and its status.
  struct Run {
    int status;
    ProgramOutput output;
  };
  Run RunOrlune(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/usr/bin/wine", ORLUNE_EXE};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess orlune(command);
    const int status = orlune.Finish(60000);
    return {status, orlune.output()};
  }
};

TEST_F(UnderWine, TheTestsOfTheRealPlatformPass) {
  ChildProcess tests({"/usr/bin/wine", ORLUNE_TESTS_EXE});
  EXPECT_EQ(tests.Finish(120000), 0) << tests.output().out << tests.output().err;
  EXPECT_NE(tests.output().out.find("[  PASSED  ]"), std::string::npos) << tests.output().out;
}

TEST_F(UnderWine, AWrongCommandLineGivesTheUsageLineAndMinusOne) {
  const std::vector<std::vector<std::string>> commandLines = {
      {}, {"::1", "8265", "extra"}, {"::1", "0"}, {"::1", "port"}, {"::1", "0x2049"}};
  for (const auto& args : commandLines) {
    const Run run = RunOrlune(args);
    EXPECT_EQ(run.status, 255);  // -1
    EXPECT_EQ(run.output.err, "Usage: orlune <tavrin server IP> [port]\r\n");
    EXPECT_EQ(run.output.out, "");
  }
}

TEST_F(UnderWine, ASinkAt48000IsRefused) {
  SoundServer server(48000);
  ASSERT_TRUE(server.Start());
  const Run run = RunOrlune({"::1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.err,
            "Unsupported wave format: 32 bits per sample, 2 channels, 48000 samples / sec.\r\n"
            "Failed to initialize audio capturing: -2147467259\r\n");
  EXPECT_EQ(run.output.out, "");
}

// Wine 8.0 has no loopback capture: the capture client is refused with
// AUDCLNT_E_WRONG_ENDPOINT_TYPE. A Wine that has it streams instead.
TEST_F(UnderWine, ASinkAt44100PassesTheFormatTest) {
  SoundServer server(44100);
  ASSERT_TRUE(server.Start());
  LoopbackListener listener("::1");
  ChildProcess orlune({"/usr/bin/wine", ORLUNE_EXE, "::1", std::to_string(listener.port())});
  if (orlune.WaitForErr("Failed to initialize audio capturing: ", 30000)) {
    EXPECT_EQ(orlune.Finish(60000), 0);
    EXPECT_EQ(orlune.output().err, "Failed to initialize audio capturing: -2004287485\r\n");
    return;
  }
  ASSERT_TRUE(listener.Accept(15000)) << orlune.output().err;
  const std::vector<uint8_t> received = listener.Read(44100 * 8, 15000);
  EXPECT_EQ(received.size(), 44100u * 8);
  EXPECT_EQ(received.size() % 8, 0u);
}

}  // namespace
