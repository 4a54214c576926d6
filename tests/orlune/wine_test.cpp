// The Windows build under Wine 10, in the Windows test platform's root
// (scripts/windows-platform): orlune.exe's console lines and exit statuses
// exactly; real loopback capture of a private PulseAudio server's sink,
// streamed to tavrin on this machine's ::1; and orlune-tests.exe, the tests
// that run against the real platform. Wine's C runtime holds standard output
// back when it is a pipe, until the process ends through ExitProcess (as on
// Ctrl+C, which Wine makes of SIGINT); standard error comes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "real_audio.h"

namespace {

const std::string kWindowsBuild = ORLUNE_WINDOWS_BUILD;
const std::string kOrluneExe = kWindowsBuild + "/orlune.exe";
// A line as Wine's C runtime ends it, less the final newline (as CountLines takes it).
const std::string kFailedToConnect = "Failed to connect.  Retrying in 1 second...\r";

// `program` and its arguments under Wine in the root, with `folders` (and
// the Windows build) bound inside. A sound server's folder, which every test
// binds, is also Wine's runtime folder, and the server is reached through
// PULSE_SERVER (SoundServer sets both); ALSA stays out, so that a missing sound server is
// reported as orlune sees it and not drowned in ALSA's complaints.
//
// Each run has a Wine of its own. With `sideDoor` (a bound folder), commands
// can also be run inside the same run while the program runs: see RunBeside.
std::vector<std::string> UnderWine(const std::vector<std::string>& program,
                                   const std::vector<std::string>& folders = {},
                                   const std::string& sideDoor = "") {
  std::vector<std::string> command = {WINDOWS_PLATFORM, "run", "--bind", kWindowsBuild};
  for (const auto& folder : folders) command.insert(command.end(), {"--bind", folder});
  // Wine's server and its helper processes (services, explorer), started
  // first with their own output discarded, would otherwise write their notes
  // into the program's standard error and hold its pipes open after it ends.
  // The side door runs each script that appears in its folder, until the
  // program ends.
  command.insert(command.end(),
                 {"--", "env", "WINEDEBUG=-all", "WINEDLLOVERRIDES=winealsa.drv=d", "DISPLAY=",
                  "SIDE_DOOR=" + sideDoor, "/bin/sh", "-c",
                  "wineserver -p5 >/dev/null 2>&1\n"
                  "/usr/bin/wine cmd /c exit >/dev/null 2>&1\n"
                  "if [ -n \"$SIDE_DOOR\" ]; then\n"
                  "  program=$$\n"
                  "  while kill -0 $program 2>/dev/null; do\n"
                  "    if [ -e \"$SIDE_DOOR/door.sh\" ]; then\n"
                  "      sh \"$SIDE_DOOR/door.sh\" >\"$SIDE_DOOR/door.out\" 2>&1\n"
                  "      echo $? >\"$SIDE_DOOR/door.tmp\"; rm \"$SIDE_DOOR/door.sh\"\n"
                  "      mv \"$SIDE_DOOR/door.tmp\" \"$SIDE_DOOR/door.status\"\n"
                  "    fi\n"
                  "    sleep 0.1\n"
                  "  done </dev/null >/dev/null 2>&1 &\n"
                  "fi\n"
                  "exec /usr/bin/wine \"$@\"",
                  "wine"});
  command.insert(command.end(), program.begin(), program.end());
  return command;
}

struct Finished {
  int status;
  ProgramOutput output;
};

Finished RunToTheEnd(const std::vector<std::string>& command) {
  ChildProcess child(command);
  const int status = child.Finish(60000);
  return {status, child.output()};
}

// Runs `program` under Wine inside the run whose side door is `folder`, while
// the program of that run goes on: they share its Wine server and prefix.
Finished RunBeside(const std::vector<std::string>& program, const std::string& folder) {
  std::string script = "exec /usr/bin/wine";
  for (const auto& word : program) script += " '" + word + "'";
  const std::string status = folder + "/door.status";
  unlink(status.c_str());
  {
    std::ofstream door(folder + "/door.tmp-script");
    door << script << "\n";
  }
  rename((folder + "/door.tmp-script").c_str(), (folder + "/door.sh").c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FileSize(status) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream statusFile(status);
  std::ifstream outFile(folder + "/door.out");
  Finished finished{-1, {}};
  if (!(statusFile >> finished.status)) finished.status = -1;
  finished.output.out.assign(std::istreambuf_iterator<char>(outFile), std::istreambuf_iterator<char>());
  return finished;
}

// Ends a Windows program as Ctrl+C would, so that its standard output is
// flushed, and returns what it printed.
ProgramOutput Interrupt(ChildProcess& program) {
  program.Signal(SIGINT);
  program.Finish(10000);
  return program.output();
}

TEST(UnderWine, TheTestsOfTheRealPlatformPass) {
  const SoundServer none;
  const Finished run = RunToTheEnd(UnderWine({kWindowsBuild + "/orlune-tests.exe"}, {none.folder()}));
  EXPECT_EQ(run.status, 0) << run.output.out << run.output.err;
  EXPECT_NE(run.output.out.find("[  PASSED  ]"), std::string::npos) << run.output.out;
}

TEST(UnderWine, AWrongCommandLineGivesTheUsageLineAndMinusOne) {
  const std::vector<std::vector<std::string>> commandLines = {
      {}, {"::1", "8265", "extra"}, {"::1", "0"}, {"::1", "port"}, {"::1", "0x2049"}};
  const SoundServer none;  // a runtime folder for Wine, and no server
  for (const auto& args : commandLines) {
    std::vector<std::string> program = {kOrluneExe};
    program.insert(program.end(), args.begin(), args.end());
    const Finished run = RunToTheEnd(UnderWine(program, {none.folder()}));
    EXPECT_EQ(run.status, 255);  // -1
    EXPECT_EQ(run.output.err, "Usage: orlune <tavrin server IP> [port]\r\n");
    EXPECT_EQ(run.output.out, "");
  }
}

// What one run does to Wine's prefix stays in that run.
TEST(UnderWine, ARegistryValueSetInOneRunIsAbsentInTheNext) {
  const SoundServer none;
  const std::string key = "HKCU\\Software\\OrluneTest";
  const Finished setAndRead = RunToTheEnd(UnderWine(
      {"cmd", "/c", "reg add " + key + " /v Mark /d 1 /f && reg query " + key + " /v Mark"},
      {none.folder()}));
  ASSERT_EQ(setAndRead.status, 0) << setAndRead.output.out << setAndRead.output.err;
  const Finished next = RunToTheEnd(UnderWine({"reg", "query", key, "/v", "Mark"}, {none.folder()}));
  EXPECT_NE(next.status, 0) << next.output.out;
}

// Nothing of the root stays mounted once a command in it has ended.
TEST(UnderWine, NoMountOutlivesTheCommand) {
  ChildProcess path({WINDOWS_PLATFORM, "path"});
  ASSERT_EQ(path.Finish(5000), 0);
  const std::string root = path.output().out.substr(0, path.output().out.find('\n'));
  ASSERT_FALSE(root.empty());
  const SoundServer none;
  ASSERT_EQ(RunToTheEnd(UnderWine({"cmd", "/c", "exit"}, {none.folder()})).status, 0);

  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    EXPECT_EQ(line.find(" " + root), std::string::npos) << line;
  }
}

struct RefusedSink {
  const char* name;
  int rate;
  int channels;
  const char* refusal;
};

class RefusedSinks : public ::testing::TestWithParam<RefusedSink> {};

TEST_P(RefusedSinks, GiveTheRefusalAndTheSetUpFailure) {
  SoundServer server(GetParam().rate, GetParam().channels);
  ASSERT_TRUE(server.Start());
  const Finished run = RunToTheEnd(UnderWine({kOrluneExe, "::1"}, {server.folder()}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.err, std::string(GetParam().refusal) +
                                "\r\nFailed to initialize audio capturing: -2147467259\r\n");
  EXPECT_EQ(run.output.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RefusedSinks,
    ::testing::Values(
        RefusedSink{"At48000", 48000, 2,
                    "Unsupported wave format: 32 bits per sample, 2 channels, 48000 samples / sec."},
        RefusedSink{"SixChannels", 44100, 6,
                    "Unsupported wave format: 32 bits per sample, 6 channels, 44100 samples / sec."}),
    [](const ::testing::TestParamInfo<RefusedSink>& info) { return info.param.name; });

TEST(UnderWine, NoSoundServerIsASetUpFailure) {
  SoundServer absent;  // its folder, and no server in it
  const Finished run = RunToTheEnd(UnderWine({kOrluneExe, "::1"}, {absent.folder()}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.err, "Failed to initialize audio capturing: -2147023728\r\n");
  EXPECT_EQ(run.output.out, "");
}

// orlune.exe against the real engine behind Wine's loopback capture.
class WineAudio : public RealAudio {
 protected:
  std::unique_ptr<ChildProcess> StartOrluneExe() {
    return std::make_unique<ChildProcess>(
        UnderWine({kOrluneExe, "::1", std::to_string(port_)}, {server_.folder()}));
  }
};

TEST_F(WineAudio, RetriesOnceASecondWhileNobodyListens) {
  auto orlune = StartOrluneExe();
  ASSERT_TRUE(orlune->WaitFor(
      [](const ProgramOutput& o) { return CountLines(o.err, kFailedToConnect) >= 1; }, 30000))
      << orlune->output().err;
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(orlune->WaitFor(
      [](const ProgramOutput& o) { return CountLines(o.err, kFailedToConnect) >= 4; }, 10000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  EXPECT_GT(seconds, 2.5);
  EXPECT_LT(seconds, 4.5);

  const ProgramOutput output = Interrupt(*orlune);
  const int attempts =
      CountLines(output.out, "Connecting to ::1:" + std::to_string(port_) + "...\r");
  const int failures = CountLines(output.err, kFailedToConnect);
  EXPECT_TRUE(attempts == failures || attempts == failures + 1)
      << attempts << " attempts, " << failures << " failures";
}

TEST_F(WineAudio, AToneArrivesWholeAtTheRightRateAndLevel) {
  auto tone = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 30);
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrluneExe();
  ASSERT_TRUE(WaitForAudio(1, 8, 40000)) << orlune->output().err;
  const ProgramOutput output = Interrupt(*orlune);
  // The line comes once the recording is complete on disk: seconds on a loaded machine.
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from", 15000));
  const std::string lines = StopTavrin(*tavrin);

  EXPECT_EQ(output.out, "Connecting to ::1:" + std::to_string(port_) +
                            "...\r\nSuccessfully connected.  Streaming audio...\r\n");
  EXPECT_NEAR(ReportedRate(lines), 44100, 44100 * 0.02) << lines;
  ExpectTone(Output(1));
}

TEST_F(WineAudio, ReconnectsWhenTheReceiverComesBack) {
  auto tone = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 40);
  auto first = StartTavrin(1);
  auto orlune = StartOrluneExe();
  ASSERT_TRUE(WaitForAudio(1, 1, 40000)) << orlune->output().err;
  first->Kill();
  EXPECT_TRUE(orlune->WaitForErr("Error while streaming audio: -2147467259\r\n", 10000))
      << orlune->output().err;

  auto second = StartTavrin(2);
  ASSERT_TRUE(WaitForAudio(2, 1.5, 20000)) << orlune->output().err;
  const ProgramOutput output = Interrupt(*orlune);
  StopTavrin(*second);
  ExpectTone(Output(2));

  const std::string connecting = "Connecting to ::1:" + std::to_string(port_) + "...\r\n";
  const std::string connected = "Successfully connected.  Streaming audio...\r\n";
  const size_t sendError = output.out.find("Error sending: ");
  ASSERT_NE(sendError, std::string::npos) << output.out;
  EXPECT_EQ(output.out.substr(0, sendError), connecting + connected);
  const std::string afterError = output.out.substr(output.out.find('\n', sendError) + 1);
  EXPECT_EQ(afterError.rfind(connecting, 0), 0u) << "connects again at once:\n" << output.out;
  EXPECT_EQ(CountLines(output.out, connected.substr(0, connected.size() - 1)), 2);
}

TEST_F(WineAudio, CaptureComesBackWhenTheSoundServerRestarts) {
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrluneExe();
  ASSERT_TRUE(WaitForAudio(1, 0.5, 40000)) << orlune->output().err;
  server_.Stop();
  ASSERT_TRUE(orlune->WaitForErr("Failed to initialize audio capturing: ", 10000))
      << orlune->output().err;
  // Away for a few attempts: its failure is told once.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const size_t beforeRestart = FileSize(Output(1));

  ASSERT_TRUE(server_.Start());
  auto player = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 20);
  ASSERT_TRUE(WaitForAudio(1, beforeRestart / double(kBytesPerSecond) + 4, 30000));
  const ProgramOutput output = Interrupt(*orlune);
  StopTavrin(*tavrin);

  EXPECT_EQ(output.err,
            "Audio capture stopped: -2004287484.  Restarting...\r\n"
            "Failed to initialize audio capturing: -2147467259\r\n");
  EXPECT_EQ(CountLines(output.out, "Successfully connected.  Streaming audio...\r"), 1);
  ExpectToneAfter(Output(1), beforeRestart);
}

// What the user picks in winecfg: winepulse's output device, by endpoint id.
const char kWinepulseKey[] = "HKCU\\Software\\Wine\\Drivers\\winepulse.drv";

// The endpoint id Wine gave a PulseAudio sink: its GUID is kept in the
// prefix's registry, little-endian, once Wine has seen the sink. Asked
// beside the program of the run whose side door is `folder`.
std::string WineEndpointOf(const std::string& sink, const std::string& folder) {
  const Finished query = RunBeside(
      {"reg", "query", std::string(kWinepulseKey) + "\\devices\\0," + sink, "/v", "guid"},
      folder);
  const size_t type = query.output.out.find("REG_BINARY");
  if (type == std::string::npos) return "";
  std::istringstream text(query.output.out.substr(type + 10));
  std::string hex;
  text >> hex;
  if (hex.size() != 32) return "";
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  char id[64];
  snprintf(id, sizeof id,
           "{0.0.0.00000000}.{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return id;
}

// Sets winepulse's output device to `endpoint`, beside the program of the run
// whose side door is `folder`.
bool SetWineOutput(const std::string& endpoint, const std::string& folder) {
  return RunBeside({"reg", "add", kWinepulseKey, "/v", "DefaultOutput", "/t", "REG_SZ", "/d",
                    endpoint, "/f"},
                   folder)
             .status == 0;
}

// Under Wine a stream binds to PulseAudio's default sink when it opens, and
// the user picks another output in winepulse's settings, which Wine reports
// as a new default device.
TEST_F(WineAudio, FollowsTheDefaultDeviceWhenTheUserPicksAnother) {
  auto tones = TonesOnTwoSinks();
  auto tavrin = StartTavrin(1);
  auto orlune = std::make_unique<ChildProcess>(UnderWine(
      {kOrluneExe, "::1", std::to_string(port_)}, {server_.folder()}, server_.folder()));
  ASSERT_TRUE(WaitForAudio(1, 2, 40000)) << orlune->output().err;
  const std::string endpoint = WineEndpointOf("other_sink", server_.folder());
  ASSERT_FALSE(endpoint.empty());
  const size_t moved = FileSize(Output(1));
  ASSERT_TRUE(SetWineOutput(endpoint, server_.folder()));
  ASSERT_TRUE(WaitForAudio(1, moved / double(kBytesPerSecond) + 4, 20000));
  const ProgramOutput output = Interrupt(*orlune);
  StopTavrin(*tavrin);

  EXPECT_EQ(CountLines(output.out, "Default playback device changed.  Restarting...\r"), 1)
      << output.out;
  EXPECT_EQ(CountLines(output.out, "Successfully connected.  Streaming audio...\r"), 1);
  EXPECT_EQ(output.err, "");
  ExpectTheOtherToneAfter(Output(1), moved);
}

// Two runs at once, as from two clones or the tests beside the benchmark:
// each orlune.exe, with its own folder bound, streams its own server's tone
// to its own receiver.
TEST_F(WineAudio, TwoRunsAtOnceEachStreamToTheirOwnReceiver) {
  auto tone = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 40);
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrluneExe();

  SoundServer other;  // from here on, what this process starts reaches the other server
  ASSERT_TRUE(other.Start());
  auto otherTone = PlayTone(other.folder(), kOtherToneHz, kToneAmplitude, 40);
  const int otherPort = UnusedLoopbackPort();
  const std::string otherOutput = other.folder() + "/received.raw";
  ChildProcess otherTavrin({TAVRIN_PATH, "--bind", "::1", "--port", std::to_string(otherPort),
                            "--raw", "--out", otherOutput});
  ASSERT_TRUE(otherTavrin.WaitForOut("Listening on ::1", 5000)) << otherTavrin.output().err;
  ChildProcess otherOrlune(UnderWine({kOrluneExe, "::1", std::to_string(otherPort)}, {other.folder()}));

  ASSERT_TRUE(WaitForAudio(1, 3, 60000)) << orlune->output().err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FileSize(otherOutput) < 3 * kBytesPerSecond && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(FileSize(otherOutput), 3 * kBytesPerSecond) << otherOrlune.output().err;
  Interrupt(*orlune);
  Interrupt(otherOrlune);
  StopTavrin(*tavrin);
  StopTavrin(otherTavrin);

  ExpectToneAfter(Output(1), 0);
  const ToneMeasure otherMeasure = MeasureTone(ReadRawAudio(otherOutput).left);
  EXPECT_NEAR(otherMeasure.frequency, kOtherToneHz, kOtherToneHz * 0.01);
}

// 30 s of a signal whose frames are all distinct, through Wine's loopback
// capture: not one frame is lost or torn, also when the sound server stalls
// now and then for a tenth of a second.
TEST_F(WineAudio, ACountingSignalArrivesWithoutAGap) {
  ExpectNothingLost(StreamCountingSignal([this] { return StartOrluneExe(); }, Load::kIdle));
}

TEST_F(WineAudio, ACountingSignalThroughAStalledServerArrivesWithoutAGap) {
  ExpectNothingLost(StreamCountingSignal([this] { return StartOrluneExe(); }, Load::kStalledServer));
}

}  // namespace
