// The whole program in a forked child against an engine that, like Windows'
// loopback engine, hands out nothing while nothing plays: the receiver still
// gets the stream's time, with the quiet as zero frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "counting_pattern.h"
#include "loopback_listener.h"
#include "process_usage.h"
#include "program_child.h"
#include "scripted_capture.h"

namespace {

constexpr uint32_t kFramesPerSecond = 44100;
constexpr uint32_t kPeriodFrames = 441;  // the engine's 10 ms packets
constexpr uint64_t kQuietFrom = 2 * kFramesPerSecond;
constexpr uint64_t kQuietFrames = 3 * kFramesPerSecond;
constexpr uint64_t kToneAgain = kQuietFrom + kQuietFrames;
constexpr uint64_t kStreamEnd = 7 * kFramesPerSecond;
// Longer than a first packet may take to come.
constexpr uint64_t kQuietStartFrames = 5 * kFramesPerSecond;

std::wstring PortText(int port) {
  const std::string text = std::to_string(port);
  return std::wstring(text.begin(), text.end());
}

uint64_t FrameCount(const std::vector<uint8_t>& bytes) { return bytes.size() / 8; }
// The counting pattern's frame that frame `at` of the stream carries, or -1
// for a zero frame.
int64_t PatternFrameAt(const std::vector<uint8_t>& bytes, uint64_t at) {
  const uint32_t left = WordAt(bytes, at * 2);
  const uint32_t right = WordAt(bytes, at * 2 + 1);
  if (left == 0 && right == 0) return -1;
  return right == left + 1 && left % 2 == 0 ? left / 2 : -2;
}

// What the receiver got, read up to the pattern's frame `kStreamEnd`.
struct Received {
  std::vector<uint8_t> bytes;
  uint64_t firstPatternFrame = 0;
  // Where the second stretch of sound starts in the stream.
  uint64_t secondToneAt = 0;
};

class QuietDevice : public ::testing::Test {
 protected:
  Received Stream(int lateMs) {
    LoopbackListener listener("::1");
    ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, [lateMs] {
      ResetPlatform();
      standin::scripted::ProduceCountingPattern(kPeriodFrames);
      standin::scripted::PlayNothingFor(kQuietFrom, kQuietFrames, lateMs);
    });
    Received received;
    if (!listener.Accept(10000)) return received;
    received.bytes = listener.Read(8, 5000);
    if (received.bytes.size() < 8) return received;
    received.firstPatternFrame = WordAt(received.bytes, 0) / 2;
    const std::vector<uint8_t> rest =
        listener.Read((kStreamEnd - received.firstPatternFrame - 1) * 8, 15000);
    received.bytes.insert(received.bytes.end(), rest.begin(), rest.end());
    child.StopAndReport(5000);

    uint64_t at = 0;
    while (at < FrameCount(received.bytes) && PatternFrameAt(received.bytes, at) >= 0) ++at;
    while (at < FrameCount(received.bytes) && PatternFrameAt(received.bytes, at) == -1) ++at;
    received.secondToneAt = at;
    return received;
  }

  // Every frame from `from` to the end carries the pattern, one frame after
  // the other.
  static std::string Unbroken(const Received& received, uint64_t from) {
    const int64_t first = PatternFrameAt(received.bytes, from);
    for (uint64_t at = from; at < FrameCount(received.bytes); ++at) {
      if (PatternFrameAt(received.bytes, at) != first + static_cast<int64_t>(at - from)) {
        return "frame " + std::to_string(at) + " breaks the tone";
      }
    }
    return "";
  }
};

// 2 s of sound, 3 s in which the engine hands out nothing, 2 s of sound.
TEST_F(QuietDevice, TheReceiverGetsTheQuietAsZeroFramesInItsPlace) {
  const Received received = Stream(0);
  ASSERT_EQ(FrameCount(received.bytes), kStreamEnd - received.firstPatternFrame) << "read";
  const int64_t last = PatternFrameAt(received.bytes, FrameCount(received.bytes) - 1);
  EXPECT_NEAR(static_cast<double>(last), kStreamEnd - 1.0, kPeriodFrames)
      << "7 s of frames for 7 s of the engine's time";

  // The first stretch whole, then zeros, then the second stretch whole from
  // its first frame, where its time stamp puts it.
  const uint64_t quietAt = kQuietFrom - received.firstPatternFrame;
  for (uint64_t at = 0; at < quietAt; ++at) {
    ASSERT_EQ(PatternFrameAt(received.bytes, at), static_cast<int64_t>(received.firstPatternFrame + at));
  }
  ASSERT_LT(received.secondToneAt, FrameCount(received.bytes));
  EXPECT_EQ(PatternFrameAt(received.bytes, received.secondToneAt), static_cast<int64_t>(kToneAgain));
  const uint64_t stampedAt = kToneAgain - received.firstPatternFrame;
  EXPECT_LE(received.secondToneAt, stampedAt + kPeriodFrames);
  EXPECT_GE(received.secondToneAt + kPeriodFrames, stampedAt);
  EXPECT_EQ(Unbroken(received, received.secondToneAt), "");
}

// The first packet after the quiet comes late, as a waking engine's may
// (up to the engine's buffer: later, the engine itself would lose audio):
// the silence filled meanwhile lags the time by the buffer, so the tone still
// goes where its time stamp puts it, from its first frame, and nothing of it
// is lost.
TEST_F(QuietDevice, APacketLateAfterTheQuietLosesNothing) {
  for (const int lateMs : {60, 150}) {
    SCOPED_TRACE(std::to_string(lateMs) + " ms late");
    const Received received = Stream(lateMs);
    ASSERT_LT(received.secondToneAt, FrameCount(received.bytes));
    EXPECT_EQ(PatternFrameAt(received.bytes, received.secondToneAt),
              static_cast<int64_t>(kToneAgain));
    EXPECT_EQ(received.secondToneAt, kToneAgain - received.firstPatternFrame)
        << "the tone goes on where its time stamp puts it";
    EXPECT_EQ(Unbroken(received, received.secondToneAt), "");
  }
}

using Clock = std::chrono::steady_clock;

// What arrived from a capture that was quiet from start-up, with when its
// first sound came.
struct QuietStart {
  std::vector<uint8_t> bytes;
  uint64_t soundAt = 0;  // the frame where the sound starts
  double secondsToSound = 0;  // from the connection
};

// Reads until a second of sound has come after the quiet.
QuietStart ReadAQuietStart(LoopbackListener& listener, Clock::time_point connected) {
  QuietStart received;
  bool soundFound = false;
  uint8_t buffer[65536];
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const size_t got = listener.ReadSome(buffer, sizeof buffer, 1000);
    const Clock::time_point now = Clock::now();
    if (got == 0) continue;
    received.bytes.insert(received.bytes.end(), buffer, buffer + got);
    for (; !soundFound && received.soundAt < FrameCount(received.bytes); ++received.soundAt) {
      if (PatternFrameAt(received.bytes, received.soundAt) == -1) continue;
      soundFound = true;
      received.secondsToSound = std::chrono::duration<double>(now - connected).count();
      break;
    }
    if (soundFound && FrameCount(received.bytes) >= received.soundAt + kFramesPerSecond) break;
  }
  received.bytes.resize(FrameCount(received.bytes) * 8);
  return received;
}

// The engine hands out nothing for the first 5 s, as Windows' does on a quiet
// machine: once a first packet is overdue, the connection carries zero
// frames for the time from the start of capture on, and the sound comes
// where its time stamp puts it, whole from its first frame.
TEST_F(QuietDevice, AQuietStartArrivesAsZeroFramesAtTheRateThenTheSoundInItsPlace) {
  LoopbackListener listener("::1");
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, [] {
    ResetPlatform();
    standin::scripted::ProduceCountingPattern(kPeriodFrames);
    standin::scripted::PlayNothingFor(0, kQuietStartFrames);
  });
  ASSERT_TRUE(listener.Accept(10000));
  const QuietStart received = ReadAQuietStart(listener, Clock::now());
  child.StopAndReport(5000);

  ASSERT_GE(FrameCount(received.bytes), received.soundAt + kFramesPerSecond) << "read";
  EXPECT_EQ(PatternFrameAt(received.bytes, received.soundAt),
            static_cast<int64_t>(kQuietStartFrames))
      << "the sound from its first frame";
  const Received asReceived{received.bytes, 0, 0};
  EXPECT_EQ(Unbroken(asReceived, received.soundAt), "");
  // The zero frames before the sound stand for the time from the connection
  // (made as capture started) to the sound's arrival, within a pass or two
  // and the time the test took to see either: beside the rest of the suite
  // on 15 cores it saw the sound 53 ms after its place under the address
  // sanitizer, 144 ms under the thread sanitizer.
  const double tolerance = kSanitizedBuild ? 0.25 : 0.1;
  EXPECT_NEAR(received.soundAt / double(kFramesPerSecond), received.secondsToSound, tolerance)
      << received.soundAt << " zero frames";
}

}  // namespace
