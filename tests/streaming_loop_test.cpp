// The whole program in a forked child, streaming the scripted engine's
// counting pattern to a listener on loopback.
#include <gtest/gtest.h>

#include "loopback_listener.h"
#include "program_child.h"
#include "scripted_capture.h"

namespace {

// At 44100 frames a second 441 frames last 10 ms, so a number of capture passes is also a time:
// 100 passes are one second.
constexpr UINT32 kTenMsOfFrames = 441;
// A frame is two 32-bit words, 8 bytes, so this is 352800 bytes or 88200 words of the pattern.
constexpr size_t kOneSecondOfBytes = 44100 * 8;
// The number is the HRESULT 0x88890004 printed as a signed decimal.
const char kDeviceGone[] = "Audio capture stopped: -2004287484\n";  // AUDCLNT_E_DEVICE_INVALIDATED

std::wstring PortText(int port) {
  const std::string text = std::to_string(port);
  return std::wstring(text.begin(), text.end());
}

// Live audio without end; with `passes` > 0 the device fails after that many
// capture passes.
std::function<void()> LiveAudio(int passes = 0, bool record = false) {
  return [=] {
    standin::scripted::Reset();
    standin::scripted::ProduceCountingPattern(kTenMsOfFrames);
    if (passes > 0) {
      standin::InjectFailure("IAudioCaptureClient::GetBuffer", AUDCLNT_E_DEVICE_INVALIDATED,
                             passes);
    }
    if (record) standin::StartRecordingCalls();
  };
}

TEST(StreamingLoop, RetriesOnceASecondWhileTheServerIsUnreachable) {
  const int port = UnusedLoopbackPort();
  // The device fails after about two and a half seconds, which ends the run.
  ProgramChild child({L"orlune", L"::1", PortText(port)}, LiveAudio(250, true));
  const int status = child.Finish(20000);

  const std::string connecting = "Connecting to ::1:" + std::to_string(port) + "...";
  const int attempts = CountLines(child.output().out, connecting);
  // The comparisons below are built from the counted attempts and would hold for a single one too;
  // this line is what demands a retry.
  EXPECT_GE(attempts, 2);
  EXPECT_EQ(child.output().out, [&] {
    std::string expected;
    for (int i = 0; i < attempts; ++i) expected += connecting + "\n";
    return expected;
  }());
  std::string expectedErr;
  for (int i = 0; i < attempts; ++i) expectedErr += "Failed to connect.  Retrying in 1 second...\n";
  EXPECT_EQ(child.output().err, expectedErr + kDeviceGone);
  EXPECT_EQ(status, 1);

  // Every failed attempt is followed by the one-second pause.
  const auto& calls = child.calls();
  const std::string connect = "WSAConnectByNameW(::1, " + std::to_string(port) + ")";
  EXPECT_EQ(CountCalls(calls, connect), attempts);
  EXPECT_EQ(CountCalls(calls, "Sleep(1000)"), attempts);
  // Steps from one connect to the next: with connect, Sleep, connect at 4, 5 and 9, the pause at 5
  // lies between 4 and 9. After the last attempt `next` is negative, and the pause only has to
  // come later.
  for (int from = IndexOfCall(calls, connect); from >= 0;
       from = IndexOfCall(calls, connect, static_cast<size_t>(from) + 1)) {
    const int pause = IndexOfCall(calls, "Sleep(1000)", static_cast<size_t>(from));
    const int next = IndexOfCall(calls, connect, static_cast<size_t>(from) + 1);
    EXPECT_TRUE(pause > from && (next < 0 || pause < next));
  }
}

TEST(StreamingLoop, StreamsLiveAudioOnceConnected) {
  LoopbackListener listener("::1");
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, LiveAudio());
  ASSERT_TRUE(listener.Accept(10000));
  const std::vector<uint8_t> received = listener.Read(kOneSecondOfBytes, 10000);
  // The length is checked first because CheckCountingStream also accepts a short or empty run.
  ASSERT_EQ(received.size(), kOneSecondOfBytes);
  EXPECT_EQ(CheckCountingStream(received), "");
  // Output is collected while a wait reads the pipes, so the exact comparison below needs this
  // wait before it.
  EXPECT_TRUE(child.WaitForOut("Successfully connected.  Streaming audio...\n", 5000));
  EXPECT_EQ(child.output().out, "Connecting to ::1:" + std::to_string(listener.port()) +
                                    "...\nSuccessfully connected.  Streaming audio...\n");
  EXPECT_EQ(child.output().err, "");
}

TEST(StreamingLoop, ReconnectsAtOnceWhenTheServerDropsTheConnection) {
  LoopbackListener listener("::1");
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, LiveAudio());
  ASSERT_TRUE(listener.Accept(10000));
  const std::vector<uint8_t> first = listener.Read(kOneSecondOfBytes / 4, 10000);
  listener.ResetConnection();

  ASSERT_TRUE(listener.Accept(10000)) << "no new connection";
  const std::vector<uint8_t> second = listener.Read(kOneSecondOfBytes / 4, 10000);
  // An odd first word fails this check, so the new connection has to start at a frame's beginning,
  // not at its second word.
  EXPECT_EQ(CheckCountingStream(second), "");
  ASSERT_EQ(second.size(), kOneSecondOfBytes / 4);
  // The pattern counts on across the reconnect, so a higher first word shows that nothing already
  // received is sent again.
  EXPECT_GT(WordAt(second, 0), WordAt(first, first.size() / 4 - 1))
      << "the new connection starts with live audio";

  const std::string connecting = "Connecting to ::1:" + std::to_string(listener.port()) + "...\n";
  const std::string connected = "Successfully connected.  Streaming audio...\n";
  // 10054 is WSAECONNRESET, the listener's reset as the sender sees it.
  EXPECT_TRUE(child.WaitForOut(connecting + connected + "Error sending: 10054\n" + connecting +
                                   connected,
                               5000))
      << child.output().out;
  // -2147467259 is E_FAIL, 0x80004005. The exact match also rules out a "Retrying" line, so the
  // reconnect took no failed attempt.
  EXPECT_EQ(child.output().err, "Error while streaming audio: -2147467259\n");
}

TEST(StreamingLoop, APortBeyondTheRangeIsPrintedAndTriedAsGiven) {
  // 65535 is the highest TCP port; cut to 16 bits, 65536 would become 0.
  ProgramChild child({L"orlune", L"::1", L"65536"}, LiveAudio());
  EXPECT_TRUE(child.WaitForErr("Failed to connect.  Retrying in 1 second...\n", 10000));
  EXPECT_EQ(child.output().out, "Connecting to ::1:65536...\n");
}

TEST(StreamingLoop, ACaptureDeviceFailureWhileStreamingEndsTheProgram) {
  LoopbackListener listener("::1");
  // 60 passes of 10 ms let about 0.6 s of audio through before the device fails.
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, LiveAudio(60));
  ASSERT_TRUE(listener.Accept(10000));
  const std::vector<uint8_t> received = listener.ReadToEnd(10000);
  EXPECT_EQ(child.Finish(10000), 1);
  EXPECT_EQ(child.output().err, kDeviceGone);
  // Whatever was captured before the failure arrived whole.
  EXPECT_EQ(CheckCountingStream(received), "");
  // CheckCountingStream returns "" for no bytes at all, so arrival needs a check of its own.
  EXPECT_FALSE(received.empty());
}

}  // namespace
