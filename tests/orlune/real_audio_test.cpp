// The shipped orlune with its real engine: a private PulseAudio server plays
// a tone, orlune streams the sink's monitor to tavrin, and the test checks
// what tavrin wrote.
#include <fcntl.h>
#include <unistd.h>

#include "real_audio.h"

namespace {

TEST_F(RealAudio, AToneArrivesWholeAtTheRightRateAndLevel) {
  auto tone = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 20);
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(orlune->WaitForOut("Successfully connected.  Streaming audio...\n", 10000))
      << orlune->output().err;
  ASSERT_TRUE(WaitForAudio(1, 6, 20000));
  orlune->Kill();  // as when its console is closed
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from", 5000));
  const std::string lines = StopTavrin(*tavrin);

  EXPECT_NEAR(ReportedRate(lines), 44100, 44100 * 0.02) << lines;
  ExpectTone(Output(1));
}

TEST_F(RealAudio, ReconnectsWhenTheReceiverComesBack) {
  auto tone = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 30);
  auto first = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(WaitForAudio(1, 1, 20000)) << orlune->output().out << orlune->output().err;
  first->Kill();

  const std::string connecting = "Connecting to ::1:" + std::to_string(port_) + "...\n";
  const std::string connected = "Successfully connected.  Streaming audio...\n";
  EXPECT_TRUE(orlune->WaitForOut(connected + "Error sending: 10054\n" + connecting, 10000))
      << orlune->output().out;
  EXPECT_TRUE(orlune->WaitForErr("Error while streaming audio: -2147467259\n", 5000));

  auto second = StartTavrin(2);
  EXPECT_TRUE(orlune->WaitFor(
      [&](const ProgramOutput& o) { return CountLines(o.out, connected.substr(0, connected.size() - 1)) == 2; },
      10000))
      << orlune->output().out;
  ASSERT_TRUE(WaitForAudio(2, 1.5, 20000));
  orlune->Kill();
  StopTavrin(*second);
  ExpectTone(Output(2));
}

TEST_F(RealAudio, CaptureComesBackWhenTheSoundServerRestarts) {
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_NO_FATAL_FAILURE(LoseTheServerWhileStreaming(*orlune));
  const size_t beforeRestart = FileSize(Output(1));

  ASSERT_TRUE(server_.Start());
  auto player = PlayTone(server_.folder(), kToneHz, kToneAmplitude, 20);
  ASSERT_TRUE(WaitForAudio(1, beforeRestart / double(kBytesPerSecond) + 4, 30000));
  orlune->Kill();
  StopTavrin(*tavrin);

  // One connection all along, and the tone in what came after the restart.
  EXPECT_EQ(CountLines(orlune->output().out, "Successfully connected.  Streaming audio..."), 1);
  ExpectToneAfter(Output(1), beforeRestart);
}

// The user picks another output: orlune follows it, on the same connection,
// where the server alone would leave the stream on the old sink.
TEST_F(RealAudio, FollowsTheDefaultSinkWhenTheUserPicksAnother) {
  auto tones = TonesOnTwoSinks();
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_TRUE(WaitForAudio(1, 2, 20000));
  ExpectToFollowAPickOfTheOtherSink(*tavrin, *orlune);
}

// The server restarts, then the user picks another output: the watch of the
// default came back with the server, and orlune follows the pick on the same
// connection.
TEST_F(RealAudio, FollowsTheDefaultSinkAfterTheSoundServerRestarts) {
  auto tavrin = StartTavrin(1);
  auto orlune = StartOrlune();
  ASSERT_NO_FATAL_FAILURE(LoseTheServerWhileStreaming(*orlune));
  ASSERT_TRUE(server_.Start());
  auto tones = TonesOnTwoSinks();
  const size_t restarted = FileSize(Output(1));
  ASSERT_TRUE(WaitForAudio(1, restarted / double(kBytesPerSecond) + 3, 30000));
  ExpectToFollowAPickOfTheOtherSink(*tavrin, *orlune);
}

// Ended as a console window's program would be (Ctrl+C, closing the window,
// a shutdown), orlune loses none of the lines it printed to a file.
class EndedBySignal : public RealAudio, public ::testing::WithParamInterface<int> {};

TEST_P(EndedBySignal, KeepsEveryLinePrintedToAFile) {
  const std::string out = server_.folder() + "/out.txt";
  ChildProcess orlune({"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + out, ORLUNE_PATH, "::1",
                       std::to_string(port_)});
  const std::string failed = "Failed to connect.  Retrying in 1 second...";
  ASSERT_TRUE(orlune.WaitFor([&](const ProgramOutput& o) { return CountLines(o.err, failed) >= 3; },
                             10000));
  orlune.Signal(GetParam());
  orlune.Finish(5000);

  std::ifstream file(out);
  const std::string printed{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const int attempts = CountLines(printed, "Connecting to ::1:" + std::to_string(port_) + "...");
  const int failures = CountLines(orlune.output().err, failed);
  EXPECT_TRUE(attempts == failures || attempts == failures + 1)
      << attempts << " attempts in the file, " << failures << " failures on the console";
}

INSTANTIATE_TEST_SUITE_P(Console, EndedBySignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT ? "Interrupt" : "Terminate";
                         });

// Standard output on a pipe that is full and that nobody reads: the main
// thread blocks writing its first line to it, holding the stream's lock. A
// control signal still ends the program, within the flush's deadline, as the
// signal would.
class BlockedOutput : public RealAudio, public ::testing::WithParamInterface<int> {};

TEST_P(BlockedOutput, AControlSignalStillEndsTheProgram) {
  int unread[2];
  ASSERT_EQ(pipe(unread), 0);
  const int capacity = fcntl(unread[1], F_SETPIPE_SZ, 4096);
  ASSERT_GE(capacity, 4096);
  const std::string filler(static_cast<size_t>(capacity), 'x');
  ASSERT_EQ(write(unread[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  ChildProcess orlune(LineBuffered({"/bin/sh", "-c",
                                    "exec \"$0\" \"$@\" >&" + std::to_string(unread[1]),
                                    ORLUNE_PATH, "::1", std::to_string(port_)}));
  close(unread[1]);
  // Blocked in its first line: it never gets as far as failing to connect.
  ASSERT_FALSE(orlune.WaitForErr("Failed to connect.", 1500)) << "the output did not block";

  const auto signalled = std::chrono::steady_clock::now();
  orlune.Signal(GetParam());
  orlune.Finish(5000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  close(unread[0]);
  EXPECT_EQ(orlune.endingSignal(), GetParam());
  EXPECT_LT(seconds, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Console, BlockedOutput, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT    ? "Interrupt"
                                  : info.param == SIGTERM ? "Terminate"
                                                          : "Hangup";
                         });

// Standard output on a pipe whose reader has gone: the lines are lost, the
// program goes on, as on Windows.
TEST_F(RealAudio, AClosedOutputDoesNotEndTheProgram) {
  int readerGone[2];
  ASSERT_EQ(pipe(readerGone), 0);
  close(readerGone[0]);
  ChildProcess orlune(LineBuffered({"/bin/sh", "-c",
                                    "exec \"$0\" \"$@\" >&" + std::to_string(readerGone[1]),
                                    ORLUNE_PATH, "::1", std::to_string(port_)}));
  close(readerGone[1]);
  const std::string failed = "Failed to connect.  Retrying in 1 second...";
  EXPECT_TRUE(orlune.WaitFor([&](const ProgramOutput& o) { return CountLines(o.err, failed) >= 3; },
                             10000))
      << "ended after " << CountLines(orlune.output().err, failed) << " attempts";
  orlune.Kill();
}

}  // namespace
