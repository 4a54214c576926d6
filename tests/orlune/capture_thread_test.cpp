// The capture thread against the scripted engine: what lands in the ring,
// where writePos goes, which signals it gives and how it ends. A pass signals
// once for all it wrote, on every way out of it, and within the pass each time
// a quarter of the ring waits unsignalled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "counting_pattern.h"
#include "scripted_capture.h"

namespace {

using standin::scripted::QueuePacket;
using standin::scripted::QueueSilentPacket;

// Eight frames: the writer publishes at most a quarter of it, two frames, at
// a time, and signals every two frames.
constexpr uint32_t kSmallRing = 8 * kFrameBytes;
// Large enough that the packets here never fill a quarter of it.
constexpr uint32_t kRoomyRing = 64 * kFrameBytes;
const std::string kPassSleep = "Sleep(10)";
const std::string kGetBuffer = "IAudioCaptureClient::GetBuffer";

class CaptureThread : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }

  // Lets `calls` GetBuffer calls go through, then makes the next fail so
  // that the loop ends by itself on this thread.
  HRESULT RunUntilGetBufferFailsAfter(ScriptedCapture& scripted, int calls) {
    standin::InjectFailure(kGetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, calls);
    standin::StartRecordingCalls();
    return scripted.capture.CaptureLoop();
  }

  std::vector<uint8_t> Ring(const ScriptedCapture& scripted) {
    return {scripted.capture.ring, scripted.capture.ring + scripted.capture.ringBytes};
  }
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// All four packets wait for the first pass, which takes them all.
TEST_F(CaptureThread, CopiesEachPacketAtWritePosAndWrapsAtTheRingsEnd) {
  ScriptedCapture scripted(kSmallRing);
  ASSERT_EQ(scripted.setUp, S_OK);
  // Words 0..9 (5 frames), 10..15 (3 frames: ends exactly at the ring's end),
  // 16..27 (6 frames), 28..35 (4 frames: crosses the end).
  QueuePacket(CountingBytes(0, 40));
  QueuePacket(CountingBytes(10, 24), AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  QueuePacket(CountingBytes(16, 48));
  QueuePacket(CountingBytes(28, 32));

  EXPECT_EQ(RunUntilGetBufferFailsAfter(scripted, 4), AUDCLNT_E_DEVICE_INVALIDATED);

  EXPECT_EQ(Ring(scripted),
            Concat({CountingBytes(32, 16), CountingBytes(20, 32), CountingBytes(28, 16)}));
  EXPECT_EQ(scripted.capture.writePos.load(), 16u);
  EXPECT_EQ(scripted.capture.bytesWritten.load(), 18u * kFrameBytes);
  EXPECT_EQ(standin::RecordedCalls(),
            (std::vector<std::string>{
                "AvSetMmThreadCharacteristicsW(Audio, 0)", kPassSleep,
                // 2 + 2 frames signalled, 1 waits
                kGetBuffer, "SetEvent", "SetEvent", "IAudioCaptureClient::ReleaseBuffer(5)",
                // 1 + 1 signalled, 1 waits
                kGetBuffer, "SetEvent", "IAudioCaptureClient::ReleaseBuffer(3)", kGetBuffer,
                "SetEvent", "SetEvent", "SetEvent", "IAudioCaptureClient::ReleaseBuffer(6)",
                kGetBuffer, "SetEvent", "SetEvent", "IAudioCaptureClient::ReleaseBuffer(4)",
                // nothing left unsignalled as the pass ends
                kGetBuffer, "AvRevertMmThreadCharacteristics(registration)"}));
}

TEST_F(CaptureThread, SeveralPacketsInAPassWakeTheReaderOnce) {
  ScriptedCapture scripted(kRoomyRing);
  for (uint32_t i = 0; i < 4; ++i) QueuePacket(CountingBytes(6 * i, 3 * kFrameBytes));
  RunUntilGetBufferFailsAfter(scripted, 5);  // four packets and the empty buffer
  const auto calls = standin::RecordedCalls();
  EXPECT_EQ(CountCalls(calls, "SetEvent"), 1);
  EXPECT_EQ(IndexOfCall(calls, "SetEvent"),
            IndexOfCall(calls, "IAudioCaptureClient::ReleaseBuffer(0)") + 1);
  EXPECT_EQ(std::vector<uint8_t>(scripted.capture.ring, scripted.capture.ring + 12 * kFrameBytes),
            CountingBytes(0, 12 * kFrameBytes));
}

TEST_F(CaptureThread, APacketEndingAtTheRingsEndLeavesWritePosAtZero) {
  ScriptedCapture scripted(kSmallRing);
  QueuePacket(CountingBytes(0, kSmallRing));
  RunUntilGetBufferFailsAfter(scripted, 1);
  EXPECT_EQ(scripted.capture.writePos.load(), 0u);
  EXPECT_EQ(CountCalls(standin::RecordedCalls(), "SetEvent"), 4);
  EXPECT_EQ(Ring(scripted), CountingBytes(0, kSmallRing));
}

TEST_F(CaptureThread, APacketLongerThanTheRingIsCopiedChunkByChunk) {
  ScriptedCapture scripted(kSmallRing);
  QueuePacket(CountingBytes(0, 2 * kSmallRing + 3 * kFrameBytes));  // 19 frames
  RunUntilGetBufferFailsAfter(scripted, 1);
  EXPECT_EQ(scripted.capture.writePos.load(), 3 * kFrameBytes);
  EXPECT_EQ(scripted.capture.bytesWritten.load(), 19u * kFrameBytes);
  // Nine of two frames, and the last frame as the pass ends.
  EXPECT_EQ(CountCalls(standin::RecordedCalls(), "SetEvent"), 10);
  // The last lap's 8 frames: words 32..37 of the newest lap's start, then the
  // older lap's tail.
  EXPECT_EQ(Ring(scripted), Concat({CountingBytes(32, 24), CountingBytes(22, 40)}));
}

TEST_F(CaptureThread, SilentPacketsBecomeZerosWithoutTheirDataBeingRead) {
  ScriptedCapture scripted(kSmallRing);
  // Fill the ring, then lay silence across its end. The silent packet's data
  // pointer faults when read.
  QueuePacket(CountingBytes(100, 6 * kFrameBytes));
  QueueSilentPacket(4);
  RunUntilGetBufferFailsAfter(scripted, 2);

  const std::vector<uint8_t> zeros(2 * kFrameBytes, 0);
  EXPECT_EQ(Ring(scripted), Concat({zeros, CountingBytes(104, 4 * kFrameBytes), zeros}));
  EXPECT_EQ(scripted.capture.writePos.load(), 2 * kFrameBytes);
  const auto calls = standin::RecordedCalls();
  EXPECT_EQ(CountCalls(calls, "SetEvent"), 5);
  EXPECT_EQ(CountCalls(calls, "IAudioCaptureClient::ReleaseBuffer(4)"), 1);
}

// A pass ends at the first empty buffer, and wakes the reader for what it
// wrote; the next begins after the sleep.
TEST_F(CaptureThread, AnEmptyBufferWritesNothingAndEndsThePass) {
  ScriptedCapture scripted(kRoomyRing);
  QueuePacket(CountingBytes(0, 16));
  RunUntilGetBufferFailsAfter(scripted, 2);  // the packet and an empty buffer; the next pass fails
  EXPECT_EQ(scripted.capture.writePos.load(), 16u);
  EXPECT_EQ(
      standin::RecordedCalls(),
      (std::vector<std::string>{"AvSetMmThreadCharacteristicsW(Audio, 0)", kPassSleep, kGetBuffer,
                                "IAudioCaptureClient::ReleaseBuffer(2)", kGetBuffer,
                                "IAudioCaptureClient::ReleaseBuffer(0)", "SetEvent", kPassSleep,
                                kGetBuffer, "AvRevertMmThreadCharacteristics(registration)"}));
}

TEST_F(CaptureThread, AReleaseBufferFailureEndsTheLoopWithItsResult) {
  ScriptedCapture scripted(kRoomyRing);
  QueuePacket(CountingBytes(0, 16));
  standin::InjectFailure("IAudioCaptureClient::ReleaseBuffer", AUDCLNT_E_INVALID_SIZE);
  standin::StartRecordingCalls();
  EXPECT_EQ(scripted.capture.CaptureLoop(), AUDCLNT_E_INVALID_SIZE);
  const auto calls = standin::RecordedCalls();
  // What the pass wrote before the failure still wakes the reader.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"IAudioCaptureClient::ReleaseBuffer(2)", "SetEvent",
                                      "AvRevertMmThreadCharacteristics(registration)"}));
}

TEST_F(CaptureThread, AStopRequestedBeforeTheFirstPassEndsAtOnce) {
  ScriptedCapture scripted(kSmallRing);
  scripted.capture.stopRequested.store(true);
  standin::StartRecordingCalls();
  EXPECT_EQ(scripted.capture.CaptureLoop(), S_OK);
  EXPECT_EQ(standin::RecordedCalls(),
            (std::vector<std::string>{"AvSetMmThreadCharacteristicsW(Audio, 0)",
                                      "AvRevertMmThreadCharacteristics(registration)"}));
}

TEST_F(CaptureThread, ASleepOfHalfThePeriodTruncated) {
  ScriptedCapture scripted(kSmallRing, 21);
  RunUntilGetBufferFailsAfter(scripted, 0);
  EXPECT_EQ(IndexOfCall(standin::RecordedCalls(), "Sleep(10)"), 1);
}

TEST_F(CaptureThread, TheThreadRecordsItsEndAndWakesTheReader) {
  ScriptedCapture scripted(kSmallRing);
  standin::InjectFailure(kGetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, 2);
  HANDLE thread = CreateThread(nullptr, 0, AudioCapture::ThreadProc, &scripted.capture, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The reader's wake-up arrives even though no packet came.
  EXPECT_EQ(WaitForSingleObject(scripted.capture.dataReady, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(scripted.capture.captureEnded.load());
  EXPECT_EQ(scripted.capture.captureResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
  CloseHandle(thread);
}

TEST_F(CaptureThread, TearDownEndsARunningThreadBeforeFreeingWhatItUses) {
  auto scripted = std::make_unique<ScriptedCapture>(kSmallRing);
  standin::scripted::ProduceCountingPattern(2);
  standin::StartRecordingCalls();
  scripted->capture.captureThread =
      CreateThread(nullptr, 0, AudioCapture::ThreadProc, &scripted->capture, 0, nullptr);
  ASSERT_TRUE(standin::scripted::WaitForPacketsReleased(3, 5000));
  // Stop failing must not let the tear-down free the ring under the thread.
  standin::InjectFailure("IAudioClient::Stop", AUDCLNT_E_DEVICE_INVALIDATED);
  scripted.reset();

  const auto calls = standin::RecordedCalls();
  const int threadRevert = IndexOfCall(calls, "AvRevertMmThreadCharacteristics(registration)");
  const int join = IndexOfCall(calls, "WaitForSingleObject(thread)");
  const int firstFree = IndexOfCall(calls, "CoTaskMemFree");
  ASSERT_GE(threadRevert, 0);
  ASSERT_GE(join, 0);
  EXPECT_LT(join, firstFree);
  EXPECT_LT(threadRevert, firstFree);
  for (size_t i = static_cast<size_t>(firstFree); i < calls.size(); ++i) {
    EXPECT_NE(calls[i], kGetBuffer) << "the capture thread ran on after the tear-down began";
  }
  // The clients go last, and before the apartment is left.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"IAudioCaptureClient::Release", "IAudioClient::Release",
                                      "CoUninitialize"}));
}

// Windows' default timer makes each Sleep(10) last 15.625 ms, while the
// engine delivers 10 ms every 10 ms and keeps only the stream's buffer of
// it: the capture thread still takes every frame.
TEST_F(CaptureThread, KeepsUpWhenEachSleepRunsToTheNextTimerTick) {
  constexpr uint32_t kTwoSecondRing = 705600;
  ScriptedCapture scripted(kTwoSecondRing);
  standin::scripted::ProduceCountingPattern(441);  // 10 ms packets, paced
  standin::SleepInTimerSteps(15.625);
  scripted.capture.captureThread =
      CreateThread(nullptr, 0, AudioCapture::ThreadProc, &scripted.capture, 0, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  scripted.capture.stopRequested.store(true);
  WaitForSingleObject(scripted.capture.captureThread, INFINITE);

  const uint32_t written = scripted.capture.writePos.load();
  ASSERT_GT(written, kTwoSecondRing / 2) << "more than a second of audio";
  const std::vector<uint8_t> captured(scripted.capture.ring, scripted.capture.ring + written);
  EXPECT_EQ(CheckCountingStream(captured), "");
}

}  // namespace
