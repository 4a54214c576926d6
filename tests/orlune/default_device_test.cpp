// The whole program in a forked child while the user picks another default
// playback device: capture moves to it on the same connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "counting_pattern.h"
#include "loopback_listener.h"
#include "program_child.h"
#include "scripted_capture.h"

namespace {

using standin::scripted::MixFormatSpec;

constexpr UINT32 kTenMsOfFrames = 441;
constexpr size_t kOneSecondOfBytes = 44100 * 8;
constexpr uint32_t kSecondDeviceFirstWord = 1u << 24;
constexpr uint32_t kThirdDeviceFirstWord = 2u << 24;
const std::string kMoved = "Default playback device changed.  Restarting...\n";

std::wstring PortText(int port) {
  const std::string text = std::to_string(port);
  return std::wstring(text.begin(), text.end());
}

// Where the stream goes from one device's pattern to the next: the word
// indexes at which it breaks.
std::vector<size_t> DeviceChanges(const std::vector<uint8_t>& stream) { return Breaks(stream); }

struct Switched {
  std::vector<uint8_t> stream;
  ProgramOutput output;
  std::vector<std::string> calls;
};

// Streams live audio from device 0 while `script` schedules the user's
// switches, and reads `bytes` of what arrives on the one connection.
Switched StreamWhile(const std::function<void()>& script, size_t bytes) {
  LoopbackListener listener("::1");
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, [&] {
    ResetPlatform();
    standin::scripted::ProduceCountingPattern(kTenMsOfFrames);
    standin::StartRecordingCalls();
    script();
  });
  Switched switched;
  if (!listener.Accept(10000)) return switched;
  switched.stream = listener.Read(bytes, 15000);
  EXPECT_FALSE(listener.Accept(200)) << "the connection stays up";
  child.StopAndReport(5000);
  switched.output = child.output();
  switched.calls = child.calls();
  return switched;
}

// The calls without those of the capture thread, which runs until it is
// joined.
std::vector<std::string> MainThreadCalls(const std::vector<std::string>& calls) {
  std::vector<std::string> main;
  for (const std::string& call : calls) {
    if (call == "Sleep(10)" || call == "SetEvent" ||
        call.rfind("IAudioCaptureClient::GetBuffer", 0) == 0 ||
        call.rfind("IAudioCaptureClient::ReleaseBuffer", 0) == 0 ||
        call.rfind("AvRevertMmThreadCharacteristics", 0) == 0) {
      continue;
    }
    main.push_back(call);
  }
  return main;
}

std::string Lines(const std::string& moves) {
  return "Connecting to ::1:PORT...\nSuccessfully connected.  Streaming audio...\n" + moves;
}

// Line 5 with its port taken out, so that outputs compare as text.
std::string WithoutPort(const std::string& out) {
  const size_t colon = out.find("::1:");
  const size_t dots = out.find("...", colon);
  if (colon == std::string::npos || dots == std::string::npos) return out;
  return out.substr(0, colon + 4) + "PORT" + out.substr(dots);
}

TEST(DefaultDevice, ASwitchMovesCaptureToTheNewDeviceOnTheSameConnection) {
  const Switched run =
      StreamWhile([] { standin::scripted::ScheduleDefaultDeviceSwitch(700); }, 2 * kOneSecondOfBytes);
  ASSERT_EQ(run.stream.size(), 2 * kOneSecondOfBytes);
  EXPECT_EQ(WithoutPort(run.output.out), Lines(kMoved));
  EXPECT_EQ(run.output.err, "");

  // The first device's audio, then the new device's from its first frame on,
  // each unbroken and in whole frames.
  EXPECT_TRUE(FrameAligned(run.stream));
  const std::vector<size_t> changes = DeviceChanges(run.stream);
  ASSERT_EQ(changes.size(), 1u) << CheckCountingStream(run.stream);
  EXPECT_LT(WordAt(run.stream, changes[0] - 1), kSecondDeviceFirstWord);
  EXPECT_EQ(WordAt(run.stream, changes[0]), kSecondDeviceFirstWord);

  // The old record is torn down as after a lost device, and a new one is
  // built as start-up builds it, on the device that is now the default.
  const int checked = IndexOfCall(run.calls, "IMMDevice::GetId", 0);
  const int check = IndexOfCall(run.calls, "IMMDevice::GetId", static_cast<size_t>(checked) + 1);
  ASSERT_GT(check, 0) << "the listener asks which device is the default";
  const int stop = IndexOfCall(run.calls, "IAudioClient::Stop", static_cast<size_t>(check));
  const int rebuild = IndexOfCall(run.calls, "CoCreateInstance", static_cast<size_t>(check));
  ASSERT_GT(stop, check);
  ASSERT_GT(rebuild, stop);
  EXPECT_EQ(MainThreadCalls({run.calls.begin() + stop, run.calls.begin() + rebuild}),
            (std::vector<std::string>{"IAudioClient::Stop", "WaitForSingleObject(thread)",
                                      "CloseHandle(thread)", "CoTaskMemFree", "CoTaskMemFree",
                                      "CloseHandle(event)", "IAudioCaptureClient::Release",
                                      "IAudioClient::Release"}));
  EXPECT_EQ(std::vector<std::string>(
                run.calls.begin() + rebuild,
                run.calls.begin() + rebuild + static_cast<long>(kSuccessfulSetUpCalls.size())),
            kSuccessfulSetUpCalls);
}

struct SwitchCase {
  const char* name;
  std::function<void()> script;
  std::string out;  // after the first two lines
  std::string err;
  std::vector<uint32_t> firstWords;  // of each device's stretch, after the first
};

void PrintTo(const SwitchCase& each, std::ostream* out) { *out << each.name; }

class Switches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, EndOnTheNewestDefault) {
  const Switched run = StreamWhile(GetParam().script, 3 * kOneSecondOfBytes);
  ASSERT_EQ(run.stream.size(), 3 * kOneSecondOfBytes);
  EXPECT_EQ(WithoutPort(run.output.out), Lines(GetParam().out));
  EXPECT_EQ(run.output.err, GetParam().err);
  EXPECT_TRUE(FrameAligned(run.stream));
  const std::vector<size_t> changes = DeviceChanges(run.stream);
  std::vector<uint32_t> firstWords;
  for (const size_t change : changes) firstWords.push_back(WordAt(run.stream, change));
  EXPECT_EQ(firstWords, GetParam().firstWords);
}

const MixFormatSpec k48000{WAVE_FORMAT_EXTENSIBLE, 32, 2, 48000, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, Switches,
    ::testing::Values(
        SwitchCase{"ToTheCapturedDeviceDoNothing",
                   [] { standin::scripted::ScheduleSwitchToTheSameDevice(700); },
                   "",
                   "",
                   {}},
        // Passes of audio are captured while the listener asks which device
        // is the default (start-up asked first): the stream goes on from
        // where it was, with none of them missing.
        SwitchCase{"ToTheCapturedDeviceWhileTheAnswerIsSlowLoseNothing",
                   [] {
                     standin::DelayCalls("IMMDevice::GetId", 100, 1);
                     standin::scripted::ScheduleSwitchToTheSameDevice(700);
                   },
                   "",
                   "",
                   {}},
        // The refused device is reported once while capture waits for a
        // device it can take, and the next switch brings the stream back.
        SwitchCase{"ToARefusedFormatAndOn",
                   [] {
                     standin::scripted::ScheduleDefaultDeviceSwitch(700, k48000);
                     standin::scripted::ScheduleDefaultDeviceSwitch(2200);
                   },
                   kMoved,
                   "Unsupported wave format: 32 bits per sample, 2 channels, 48000 samples / "
                   "sec.\nFailed to initialize audio capturing: -2147467259\n",
                   {kThirdDeviceFirstWord}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

// The second switch comes while the first move is being made, or just after:
// either way capture ends on the third device, from its first frame.
TEST(DefaultDevice, TwoSwitchesInQuickSuccessionEndOnTheSecond) {
  const Switched run = StreamWhile(
      [] {
        standin::scripted::ScheduleDefaultDeviceSwitch(700);
        standin::scripted::ScheduleDefaultDeviceSwitch(701);
      },
      2 * kOneSecondOfBytes);
  ASSERT_EQ(run.stream.size(), 2 * kOneSecondOfBytes);
  const int moves = CountLines(run.output.out, "Default playback device changed.  Restarting...");
  EXPECT_TRUE(moves == 1 || moves == 2) << run.output.out;
  EXPECT_TRUE(FrameAligned(run.stream));
  const std::vector<size_t> changes = DeviceChanges(run.stream);
  // A second move may come before any of the second device's audio was sent.
  ASSERT_GE(changes.size(), 1u);
  ASSERT_LE(changes.size(), static_cast<size_t>(moves));
  if (changes.size() == 2) {
    EXPECT_EQ(WordAt(run.stream, changes[0]), kSecondDeviceFirstWord);
  }
  EXPECT_EQ(WordAt(run.stream, changes.back()), kThirdDeviceFirstWord);
}

}  // namespace
