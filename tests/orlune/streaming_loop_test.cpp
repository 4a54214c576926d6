// The whole program in a forked child, streaming the scripted engine's
// counting pattern to a listener on loopback.
#include <gtest/gtest.h>

#include <memory>

#include "counting_pattern.h"
#include "loopback_listener.h"
#include "program_child.h"
#include "scripted_capture.h"

namespace {

constexpr UINT32 kTenMsOfFrames = 441;
constexpr size_t kOneSecondOfBytes = 44100 * 8;

std::wstring PortText(int port) {
  const std::string text = std::to_string(port);
  return std::wstring(text.begin(), text.end());
}

// Live audio without end; with `packetCalls` > 0 the device goes away after
// that many of the capture thread's GetBuffer calls, and every later call of
// its clients fails (Stop in the tear-down too).
std::function<void()> LiveAudio(int packetCalls = 0, bool record = false) {
  return [=] {
    ResetPlatform();
    standin::scripted::ProduceCountingPattern(kTenMsOfFrames);
    if (packetCalls > 0) standin::scripted::InvalidateDeviceAfter(packetCalls);
    if (record) standin::StartRecordingCalls();
  };
}

TEST(StreamingLoop, RetriesOnceASecondWhileTheServerIsUnreachable) {
  const int port = UnusedLoopbackPort();
  ProgramChild child({L"orlune", L"::1", PortText(port)}, LiveAudio(0, true));
  const std::string failed = "Failed to connect.  Retrying in 1 second...";
  ASSERT_TRUE(child.WaitFor([&](const ProgramOutput& o) { return CountLines(o.err, failed) >= 3; },
                            10000));
  child.StopAndReport(5000);

  const std::string connecting = "Connecting to ::1:" + std::to_string(port) + "...";
  const int attempts = CountLines(child.output().out, connecting);
  const int failures = CountLines(child.output().err, failed);
  EXPECT_TRUE(attempts == failures || attempts == failures + 1);
  EXPECT_EQ(child.output().out.size(), attempts * (connecting.size() + 1)) << "only line 5";
  EXPECT_EQ(child.output().err.size(), failures * (failed.size() + 1)) << "only line 6";

  // Every failed attempt is followed by the one-second pause, before the next.
  const auto calls = child.calls();
  const std::string connect = "WSAConnectByNameW(::1, " + std::to_string(port) + ")";
  int checked = 0;
  for (int from = IndexOfCall(calls, connect); from >= 0;) {
    const int next = IndexOfCall(calls, connect, static_cast<size_t>(from) + 1);
    if (next < 0) break;
    const int pause = IndexOfCall(calls, "Sleep(1000)", static_cast<size_t>(from));
    EXPECT_TRUE(pause > from && pause < next);
    ++checked;
    from = next;
  }
  EXPECT_GE(checked, 2);
}

TEST(StreamingLoop, StreamsLiveAudioOnceConnected) {
  LoopbackListener listener("::1");
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, LiveAudio());
  ASSERT_TRUE(listener.Accept(10000));
  const std::vector<uint8_t> received = listener.Read(kOneSecondOfBytes, 10000);
  ASSERT_EQ(received.size(), kOneSecondOfBytes);
  EXPECT_EQ(CheckCountingStream(received), "");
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
  EXPECT_EQ(CheckCountingStream(second), "");
  ASSERT_EQ(second.size(), kOneSecondOfBytes / 4);
  EXPECT_GT(WordAt(second, 0), WordAt(first, first.size() / 4 - 1))
      << "the new connection starts with live audio";

  const std::string connecting = "Connecting to ::1:" + std::to_string(listener.port()) + "...\n";
  const std::string connected = "Successfully connected.  Streaming audio...\n";
  EXPECT_TRUE(child.WaitForOut(connecting + connected + "Error sending: 10054\n" + connecting +
                                   connected,
                               5000))
      << child.output().out;
  EXPECT_EQ(child.output().err, "Error while streaming audio: -2147467259\n");
}

// The audio device and the network can go together (a laptop resuming, a
// dock unplugged): the capture thread ends while a send waits, then that send
// fails. The connection is still given up, and capture is rebuilt before the
// next one.
TEST(StreamingLoop, ASendThatFailsAfterCaptureEndedStillEndsTheConnection) {
  LoopbackListener listener("::1");
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, [] {
    LiveAudio(10)();
    standin::StallSends(1, 400);
    standin::InjectFailure("send", WSAECONNRESET);
  });
  ASSERT_TRUE(listener.Accept(10000));
  ASSERT_TRUE(listener.Accept(10000)) << "no new connection after the failed send";
  const std::vector<uint8_t> resumed = listener.Read(kOneSecondOfBytes / 4, 10000);
  ASSERT_EQ(resumed.size(), kOneSecondOfBytes / 4);
  EXPECT_EQ(CheckCountingStream(resumed), "");

  const std::string connecting = "Connecting to ::1:" + std::to_string(listener.port()) + "...\n";
  const std::string connected = "Successfully connected.  Streaming audio...\n";
  EXPECT_TRUE(child.WaitForOut(
      connecting + connected + "Error sending: 10054\n" + connecting + connected, 5000))
      << child.output().out;
  EXPECT_EQ(child.output().err,
            "Error while streaming audio: -2147467259\n"
            "Audio capture stopped: -2004287484.  Restarting...\n");
}

struct PortOutOfRange {
  const char* name;
  const wchar_t* text;
  const char* printed;  // the port as read, which line 5 shows
  int wrapped;          // where a resolver would take the text; 0: no listener there
};

class PortsOutOfRange : public ::testing::TestWithParam<PortOutOfRange> {};

// A port outside 0 to 65535 is printed as read, and every attempt fails
// without reaching the port a resolver would wrap it to.
TEST_P(PortsOutOfRange, AreNeverConnectedTo) {
  std::unique_ptr<LoopbackListener> wrappedPort;
  if (GetParam().wrapped != 0) {
    wrappedPort = std::make_unique<LoopbackListener>("::1", GetParam().wrapped);
  }
  ProgramChild child({L"orlune", L"::1", GetParam().text}, LiveAudio(0, true));
  const std::string failed = "Failed to connect.  Retrying in 1 second...";
  ASSERT_TRUE(child.WaitFor([&](const ProgramOutput& o) { return CountLines(o.err, failed) >= 2; },
                            10000));
  if (wrappedPort != nullptr) {
    EXPECT_FALSE(wrappedPort->Accept(0));
  }
  child.StopAndReport(5000);

  const std::string connecting = std::string("Connecting to ::1:") + GetParam().printed + "...";
  EXPECT_GE(CountLines(child.output().out, connecting), 2);
  const auto calls = child.calls();
  // The last failure may be printed just before the report is taken.
  const int pauses = CountCalls(calls, "Sleep(1000)");
  const int failures = CountLines(child.output().err, failed);
  EXPECT_TRUE(pauses == failures || pauses + 1 == failures) << pauses << " pauses";
  for (const auto& call : calls) {
    EXPECT_EQ(call.rfind("WSAConnectByNameW", 0), std::string::npos) << call;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wrapping, PortsOutOfRange,
    ::testing::Values(PortOutOfRange{"Above", L"70000", "70000", 70000 % 65536},
                      PortOutOfRange{"JustAbove", L"65536", "65536", 0},
                      PortOutOfRange{"Negative", L"-1", "-1", 65535},
                      PortOutOfRange{"BeyondTheIntegers", L"4294967296", "2147483647",
                                     214748364 % 65536},
                      // The same wrapped port as the row before, which runs beside it.
                      PortOutOfRange{"FarBeyond", L"99999999999", "2147483647", 0}),
    [](const ::testing::TestParamInfo<PortOutOfRange>& info) { return info.param.name; });

const std::vector<std::string> kTearDownOfAStartedRecord = {
    "IAudioClient::Stop", "WaitForSingleObject(thread)", "CloseHandle(thread)",
    "CoTaskMemFree",      "CoTaskMemFree",               "CloseHandle(event)",
    "IAudioCaptureClient::Release", "IAudioClient::Release"};

std::vector<std::string> Slice(const std::vector<std::string>& calls, int from, size_t count) {
  if (from < 0 || from + count > calls.size()) return {};
  return {calls.begin() + from, calls.begin() + from + static_cast<long>(count)};
}

TEST(StreamingLoop, ADeviceFailureRebuildsCaptureAndStreamsOnOverTheSameConnection) {
  LoopbackListener listener("::1");
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, LiveAudio(30, true));
  ASSERT_TRUE(listener.Accept(10000));
  // About 0.3 s of audio come before the failure: a whole second needs the new capture.
  const std::vector<uint8_t> received = listener.Read(kOneSecondOfBytes, 10000);
  ASSERT_EQ(received.size(), kOneSecondOfBytes);
  EXPECT_EQ(CheckCountingStream(received), "");
  EXPECT_FALSE(listener.Accept(300)) << "the connection should have stayed up";
  child.StopAndReport(5000);

  EXPECT_EQ(child.output().err, "Audio capture stopped: -2004287484.  Restarting...\n");
  EXPECT_EQ(CountLines(child.output().out, "Successfully connected.  Streaming audio..."), 1);
  // The dead record is torn down, then a new one is built as start-up builds it.
  const auto calls = child.calls();
  // The first enumerator is the device listener's, the second set-up's.
  const int watching = IndexOfCall(calls, "CoCreateInstance");
  const int setUp = IndexOfCall(calls, "CoCreateInstance", static_cast<size_t>(watching) + 1);
  const int rebuild = IndexOfCall(calls, "CoCreateInstance", static_cast<size_t>(setUp) + 1);
  ASSERT_GT(rebuild, 0);
  EXPECT_EQ(Slice(calls, rebuild - static_cast<int>(kTearDownOfAStartedRecord.size()),
                  kTearDownOfAStartedRecord.size()),
            kTearDownOfAStartedRecord);
  EXPECT_EQ(Slice(calls, rebuild, kSuccessfulSetUpCalls.size()), kSuccessfulSetUpCalls);
  EXPECT_EQ(Slice(calls, rebuild + static_cast<int>(kSuccessfulSetUpCalls.size()), 1),
            std::vector<std::string>{"CreateThread"});
  EXPECT_NE(IndexOfCall(calls, "IAudioClient::Start", static_cast<size_t>(rebuild)), -1);
}

struct RebuildCase {
  const char* name;
  std::function<void()> script;  // what the devices after the first do
  std::string err;
};

class CaptureRebuild : public ::testing::TestWithParam<RebuildCase> {};

// While the rebuild fails it goes on trying once a second, reporting each
// failure once until a different one comes.
TEST_P(CaptureRebuild, ReportsEachFailureOnceAndResumes) {
  LoopbackListener listener("::1");
  ProgramChild child({L"orlune", L"::1", PortText(listener.port())}, [&] {
    LiveAudio(20)();
    GetParam().script();
  });
  ASSERT_TRUE(listener.Accept(10000));
  EXPECT_EQ(listener.Read(kOneSecondOfBytes, 15000).size(), kOneSecondOfBytes)
      << "streaming did not resume";
  child.StopAndReport(5000);
  EXPECT_EQ(child.output().err, "Audio capture stopped: -2004287484.  Restarting...\n" + GetParam().err);
}

const standin::scripted::MixFormatSpec kAccepted{};
const standin::scripted::MixFormatSpec k48000{WAVE_FORMAT_EXTENSIBLE, 32, 2, 48000, true};
const std::string kRefused48000 =
    "Unsupported wave format: 32 bits per sample, 2 channels, 48000 samples / sec.\n"
    "Failed to initialize audio capturing: -2147467259\n";

INSTANTIATE_TEST_SUITE_P(
    Failures, CaptureRebuild,
    ::testing::Values(
        RebuildCase{"RefusedTwice",
                    [] { standin::scripted::SetDeviceFormats({kAccepted, k48000, k48000, kAccepted}); },
                    kRefused48000},
        RebuildCase{"NoDeviceThenRefused",
                    [] {
                      standin::InjectFailure("IMMDeviceEnumerator::GetDefaultAudioEndpoint",
                                             E_NOTFOUND, 1);
                      standin::scripted::SetDeviceFormats({kAccepted, k48000, kAccepted});
                    },
                    "Failed to initialize audio capturing: -2147023728\n" + kRefused48000}),
    [](const ::testing::TestParamInfo<RebuildCase>& info) { return info.param.name; });

}  // namespace
