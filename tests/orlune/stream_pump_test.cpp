// The stream pump between the real capture thread (fed by the scripted
// engine) and a real loopback connection: what the server receives.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "counting_pattern.h"
#include "loopback_listener.h"
#include "orlune/net/server_connection.h"
#include "scripted_capture.h"

namespace {

using standin::scripted::QueuePacket;

const std::string kGetBuffer = "IAudioCaptureClient::GetBuffer";
const std::string kPumpWait = "WaitForSingleObject(event)";

std::vector<std::string> Sends(const std::vector<std::string>& calls) {
  std::vector<std::string> sends;
  for (const auto& call : calls) {
    if (call.rfind("send(", 0) == 0) sends.push_back(call);
  }
  return sends;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Pump : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }

  void TearDown() override {
    if (pump_.joinable()) {
      // A pump still waiting is woken by a capture thread that ends.
      EndWriterAfter(0);
      pump_.join();
    }
  }

  void Build(uint32_t ringBytes) {
    scripted_ = std::make_unique<ScriptedCapture>(ringBytes);
    ASSERT_EQ(scripted_->setUp, S_OK);
    listener_ = std::make_unique<LoopbackListener>("::1");
    connection_ = std::make_unique<ServerConnection>(L"::1", listener_->port());
    ASSERT_EQ(connection_->Connect(), S_OK);
    ASSERT_TRUE(listener_->Accept(2000));
    standin::StartRecordingCalls();
  }

  // Audio written before the pump starts: the capture loop takes `packets`
  // queued packets on this thread, and the writer goes on existing.
  void WriteBeforeThePump(int packets) {
    standin::InjectFailure(kGetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, packets);
    scripted_->capture.CaptureLoop();
  }

  void StartPump() {
    const size_t waitsBefore = WaitsSoFar();
    pump_ = std::thread([this] { pumpResult_ = scripted_->capture.StreamTo(*connection_); });
    ASSERT_TRUE(WaitUntil([&] { return WaitsSoFar() > waitsBefore; }, 5000));
  }

  size_t WaitsSoFar() {
    return static_cast<size_t>(CountCalls(standin::RecordedCalls(), kPumpWait));
  }

  // Runs the capture thread for `passes` passes, after which it ends on a
  // device failure; the pump then sends what is left and returns.
  void EndWriterAfter(int passes) {
    standin::InjectFailure(kGetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, passes);
    HANDLE thread =
        CreateThread(nullptr, 0, AudioCapture::ThreadProc, &scripted_->capture, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }

  // The counting pattern's last word the capture thread put in the ring.
  uint32_t LastWordWritten() const {
    return static_cast<uint32_t>(scripted_->capture.bytesWritten.load() / 4 - 1);
  }

  std::vector<uint8_t> FinishAndReceive() {
    pump_.join();
    connection_.reset();
    return listener_->ReadToEnd(5000);
  }

  std::unique_ptr<ScriptedCapture> scripted_;
  std::unique_ptr<LoopbackListener> listener_;
  std::unique_ptr<ServerConnection> connection_;
  std::thread pump_;
  HRESULT pumpResult_ = S_OK;
};

TEST_F(Pump, SendsOnlyWhatIsWrittenAfterItStartsAndFollowsTheWrap) {
  Build(16 * kFrameBytes);
  QueuePacket(CountingBytes(1000, 13 * kFrameBytes));  // older audio: writePos ends at 104
  WriteBeforeThePump(1);
  StartPump();
  QueuePacket(CountingBytes(0, 6 * kFrameBytes));  // crosses the ring's end
  QueuePacket(CountingBytes(12, 3 * kFrameBytes));
  EndWriterAfter(2);

  EXPECT_EQ(FinishAndReceive(), CountingBytes(0, 9 * kFrameBytes));
  EXPECT_EQ(pumpResult_, kCaptureEnded) << "the writer ended, and everything was sent";
  const auto sends = Sends(standin::RecordedCalls());
  ASSERT_FALSE(sends.empty());
  EXPECT_EQ(sends[0], "send(24)") << "the first send stops at the ring's end";
}

TEST_F(Pump, PartialSendsContinueInTheMiddleOfAFrame) {
  Build(64 * kFrameBytes);
  standin::LimitSendBytes(5);
  StartPump();
  for (int i = 0; i < 4; ++i) QueuePacket(CountingBytes(14 * i, 7 * kFrameBytes));
  EndWriterAfter(4);
  EXPECT_EQ(FinishAndReceive(), CountingBytes(0, 28 * kFrameBytes));
}

// A receiver acknowledges a run of equal segments late (see SendLength): the
// engine's 10 ms packets, one a pass, come as sends of which no two in a row
// have the same length, and the stream stays whole. The frame a send holds
// back goes with the next pass's audio: while audio flows, no send carries a
// lone frame.
TEST_F(Pump, NoTwoSendsInARowHaveTheSameLength) {
  Build(705600);
  StartPump();
  standin::scripted::ProduceCountingPattern(441);
  EndWriterAfter(60);

  const std::vector<uint8_t> received = FinishAndReceive();
  EXPECT_GE(received.size(), 10u * 441 * kFrameBytes);
  EXPECT_EQ(CheckCountingStream(received), "");
  const auto sends = Sends(standin::RecordedCalls());
  ASSERT_GE(sends.size(), 10u);
  const std::string loneFrame = "send(" + std::to_string(kFrameBytes) + ")";
  for (size_t i = 1; i < sends.size(); ++i) {
    EXPECT_NE(sends[i], sends[i - 1]) << "send " << i;
    if (i + 1 < sends.size()) {
      EXPECT_NE(sends[i], loneFrame) << "send " << i;
    }
  }
}

// Two equal packets, then nothing: the frame held back from the second send
// is not kept for audio that does not come. It arrives, alone, long before
// the quiet that follows is filled in with silence.
TEST_F(Pump, AHeldBackFrameArrivesWhenNoMoreAudioComes) {
  Build(705600);
  StartPump();
  const size_t packetBytes = 441 * kFrameBytes;
  QueuePacket(CountingBytes(0, packetBytes));
  HANDLE thread =
      CreateThread(nullptr, 0, AudioCapture::ThreadProc, &scripted_->capture, 0, nullptr);
  EXPECT_EQ(listener_->Read(packetBytes, 2000), CountingBytes(0, packetBytes));
  QueuePacket(CountingBytes(882, packetBytes));

  EXPECT_EQ(listener_->Read(packetBytes, 2000), CountingBytes(882, packetBytes));
  const auto sends = Sends(standin::RecordedCalls());
  ASSERT_GE(sends.size(), 2u);
  EXPECT_EQ(sends[sends.size() - 2], "send(" + std::to_string(packetBytes - kFrameBytes) + ")");
  EXPECT_EQ(sends.back(), "send(" + std::to_string(kFrameBytes) + ")");

  scripted_->capture.stopRequested.store(true);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// Frames the capture client handed out, by its ReleaseBuffer calls.
uint64_t FramesReleased(const std::vector<std::string>& calls) {
  const std::string release = "IAudioCaptureClient::ReleaseBuffer(";
  uint64_t frames = 0;
  for (const auto& call : calls) {
    if (call.rfind(release, 0) == 0) frames += std::stoull(call.substr(release.size()));
  }
  return frames;
}

// The capture thread does not run for 3 s, longer than the ring (as while the
// machine sleeps). Its next pass fills in the time it missed and then takes
// the engine's buffered packets: every frame the engine handed out arrives.
TEST_F(Pump, AfterTheCaptureThreadStoodStillTheEnginesBufferedAudioArrives) {
  Build(705600);
  StartPump();
  standin::scripted::ProduceCountingPattern(441);
  standin::StallASleep(20, 3000);
  scripted_->capture.captureThread =
      CreateThread(nullptr, 0, AudioCapture::ThreadProc, &scripted_->capture, 0, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(3700));
  scripted_->capture.stopRequested.store(true);
  WaitForSingleObject(scripted_->capture.captureThread, INFINITE);

  const std::vector<uint8_t> received = FinishAndReceive();
  uint64_t soundFrames = 0;
  uint64_t zeroFrames = 0;
  for (size_t at = 0; at + 8 <= received.size(); at += 8) {
    (WordAt(received, at / 4) == 0 && WordAt(received, at / 4 + 1) == 0 ? zeroFrames
                                                                         : soundFrames) += 1;
  }
  EXPECT_GT(zeroFrames, 44100u / 2) << "the time missed, filled in";
  EXPECT_EQ(soundFrames, FramesReleased(standin::RecordedCalls()));
}

TEST_F(Pump, AWakeUpWithNothingNewSendsNothingAndWaitsAgain) {
  Build(8 * kFrameBytes);
  StartPump();
  SetEvent(scripted_->capture.dataReady);
  EXPECT_TRUE(WaitUntil([&] { return WaitsSoFar() >= 2; }, 5000));
  EXPECT_TRUE(Sends(standin::RecordedCalls()).empty());
}

TEST_F(Pump, AFailedSendIsReportedOnceAndEndsTheStream) {
  Build(8 * kFrameBytes);
  standin::InjectFailure("send", WSAECONNRESET);
  ::testing::internal::CaptureStdout();
  StartPump();
  QueuePacket(CountingBytes(0, 2 * kFrameBytes));
  QueuePacket(CountingBytes(4, 2 * kFrameBytes));
  EndWriterAfter(2);
  const std::vector<uint8_t> received = FinishAndReceive();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error sending: 10054\n");
  EXPECT_EQ(pumpResult_, E_FAIL);
  EXPECT_EQ(Sends(standin::RecordedCalls()).size(), 1u);
  EXPECT_TRUE(received.empty());
}

// More than a pass of audio (about 93 ms), so that only a stall laps the reader.
constexpr uint32_t kOverrunRing = 4096 * kFrameBytes;

// The writer never waits for the reader, so lapping one overwrites bytes the
// reader read without anything ordering the two: ThreadSanitizer rightly
// reports that. The other builds check the lapped reader.
#ifdef __SANITIZE_THREAD__
#define SKIP_WHERE_LAPPING_IS_REPORTED() GTEST_SKIP() << "a lapped reader is an unordered overwrite"
#else
#define SKIP_WHERE_LAPPING_IS_REPORTED() static_cast<void>(0)
#endif
constexpr UINT32 kPatternFrames = 32;
// Each 10 ms pass takes about fourteen 32-frame packets and one empty buffer.
constexpr int kSecondOfGetBufferCalls = 1500;

TEST_F(Pump, AReaderLappedByTheWriterSkipsAheadToLiveAudio) {
  SKIP_WHERE_LAPPING_IS_REPORTED();
  Build(kOverrunRing);
  standin::scripted::ProduceCountingPattern(kPatternFrames);
  // The first send comes back only after the writer has gone round the ring
  // many times; the writer goes on for about a second.
  standin::StallSends(1, 500);
  StartPump();
  EndWriterAfter(kSecondOfGetBufferCalls);
  const std::vector<uint8_t> received = FinishAndReceive();

  ASSERT_TRUE(FrameAligned(received));
  const std::vector<size_t> breaks = Breaks(received);
  ASSERT_EQ(breaks.size(), 1u) << "one skip, and whole runs of the pattern around it";
  const uint32_t before = WordAt(received, breaks[0] - 1);
  const uint32_t after = WordAt(received, breaks[0]);
  EXPECT_GT(after, before + kOverrunRing / 4) << "it skipped ahead by more than a ring";
  // Everything from the skip on is live audio to the writer's last word.
  EXPECT_EQ(WordAt(received, received.size() / 4 - 1), LastWordWritten());
}

TEST_F(Pump, ASkipAfterAPartialSendKeepsTheStreamAligned) {
  SKIP_WHERE_LAPPING_IS_REPORTED();
  Build(kOverrunRing);
  standin::scripted::ProduceCountingPattern(kPatternFrames);
  standin::LimitSendBytes(1013);
  // Two stalls, each more than a ring long, then live streaming to the end.
  standin::StallSends(2, 200);
  StartPump();
  EndWriterAfter(kSecondOfGetBufferCalls);
  const std::vector<uint8_t> received = FinishAndReceive();

  EXPECT_TRUE(FrameAligned(received));
  EXPECT_FALSE(Breaks(received).empty());
  EXPECT_EQ(WordAt(received, received.size() / 4 - 1), LastWordWritten());
}

// Two sends that each wait about 60 ms for the network: the first lets the
// writer get most of a ring ahead, and while the second waits, the writer
// overwrites the start of the stretch it was given. What that send carries is
// still one lap's audio, and the reader skips ahead after it.
TEST_F(Pump, ASendThatWaitsWhileTheWriterLapsCarriesOneLapOnly) {
  SKIP_WHERE_LAPPING_IS_REPORTED();
  Build(kOverrunRing);
  standin::scripted::ProduceCountingPattern(kPatternFrames);
  standin::StallSends(2, 60);
  StartPump();
  EndWriterAfter(kSecondOfGetBufferCalls / 2);
  const std::vector<uint8_t> received = FinishAndReceive();

  ASSERT_TRUE(FrameAligned(received));
  for (const size_t at : Breaks(received)) {
    EXPECT_GT(WordAt(received, at), WordAt(received, at - 1)) << "audio went back at word " << at;
  }
  EXPECT_EQ(WordAt(received, received.size() / 4 - 1), LastWordWritten());
}

}  // namespace
