// The entry point as a user meets it: the command line, the start-up failures
// and their console lines and exit statuses, run in a forked child.
#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "program_child.h"
#include "scripted_capture.h"

namespace {

const char kUsageLine[] = "Usage: orlune <tavrin server IP> [port]\n";

void ScriptDefaults() { ResetPlatform(); }

struct CommandLine {
  std::vector<std::wstring> args;
};

void PrintTo(const CommandLine& line, std::ostream* out) {
  for (const auto& arg : line.args) *out << testing::PrintToString(arg) << ' ';
}

class UsageError : public ::testing::TestWithParam<CommandLine> {};

TEST_P(UsageError, PrintsTheUsageLineAndExitsWithMinusOne) {
  const ProgramRun run = RunProgram(GetParam().args, [] {
    ScriptDefaults();
    standin::StartRecordingCalls();
  });
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.output.err, kUsageLine);
  EXPECT_EQ(run.output.out, "");
  EXPECT_EQ(IndexOfCall(run.calls, "CoCreateInstance"), -1) << "capture was set up";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageError,
    ::testing::Values(CommandLine{{L"orlune"}}, CommandLine{{L"orlune", L"::1", L"8265", L"x"}},
                      CommandLine{{L"orlune", L"::1", L"0"}}, CommandLine{{L"orlune", L"::1", L""}},
                      CommandLine{{L"orlune", L"::1", L"port"}},
                      CommandLine{{L"orlune", L"::1", L"0x2049"}},
                      CommandLine{{L"orlune", L"::1", L" +0"}}));

TEST(StartUp, JoinsTheApartmentAndRegistersBeforeReadingTheCommandLine) {
  const ProgramRun run = RunProgram({L"orlune"}, [] {
    ScriptDefaults();
    standin::StartRecordingCalls();
  });
  EXPECT_EQ(run.calls, (std::vector<std::string>{"CoInitializeEx(COINIT_MULTITHREADED)",
                                                 "AvSetMmThreadCharacteristicsW(Audio, 0)"}));
}

TEST(StartUp, ARefusedMixFormatIsReportedAndEndsWithStatusZero) {
  const ProgramRun run = RunProgram({L"orlune", L"::1"}, [] {
    ScriptDefaults();
    standin::scripted::SetMixFormat({WAVE_FORMAT_EXTENSIBLE, 32, 2, 48000, true});
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output.err,
            "Unsupported wave format: 32 bits per sample, 2 channels, 48000 samples / sec.\n"
            "Failed to initialize audio capturing: -2147467259\n");
  EXPECT_EQ(run.output.out, "");
}

TEST(StartUp, NoPlaybackDeviceIsReportedWithThePlatformsResult) {
  const ProgramRun run = RunProgram({L"orlune", L"::1"}, [] {
    ScriptDefaults();
    standin::InjectFailure("IMMDeviceEnumerator::GetDefaultAudioEndpoint", E_NOTFOUND);
    standin::StartRecordingCalls();
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output.err, "Failed to initialize audio capturing: -2147023728\n");
  // Torn down, then out of the apartment, then the registration given back.
  ASSERT_GE(run.calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(run.calls.end() - 2, run.calls.end()),
            (std::vector<std::string>{"CoUninitialize",
                                      "AvRevertMmThreadCharacteristics(registration)"}));
}

// Also when Stop fails too: the thread still ends before what it uses is freed.
class FailedStart : public ::testing::TestWithParam<bool> {};

TEST_P(FailedStart, EndsAndJoinsTheRunningCaptureThread) {
  const bool stopFails = GetParam();
  const ProgramRun run = RunProgram({L"orlune", L"::1"}, [=] {
    ScriptDefaults();
    standin::InjectFailure("IAudioClient::Start", AUDCLNT_E_DEVICE_INVALIDATED);
    if (stopFails) standin::InjectFailure("IAudioClient::Stop", AUDCLNT_E_DEVICE_INVALIDATED);
    standin::StartRecordingCalls();
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output.err, "Failed to start capturing: -2004287484\n");  // 0x88890004
  EXPECT_EQ(run.output.out, "");

  const auto& calls = run.calls;
  const int start = IndexOfCall(calls, "IAudioClient::Start");
  const int created = IndexOfCall(calls, "CreateThread");
  const int join = IndexOfCall(calls, "WaitForSingleObject(thread)");
  const int free = IndexOfCall(calls, "CoTaskMemFree");
  ASSERT_GE(created, 0);
  EXPECT_LT(created, start) << "the thread runs before the stream starts";
  EXPECT_LT(start, join);
  EXPECT_LT(join, free);
  // The capture thread's own registration is given back before anything it
  // uses is freed; the main thread's comes last of all.
  EXPECT_LT(IndexOfCall(calls, "AvRevertMmThreadCharacteristics(registration)"), free);
  // The record goes first, then the device listener, then COM.
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 7, calls.end()),
            (std::vector<std::string>{"IAudioCaptureClient::Release", "IAudioClient::Release",
                                      "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback",
                                      "CloseHandle(event)", "IMMDeviceEnumerator::Release",
                                      "CoUninitialize",
                                      "AvRevertMmThreadCharacteristics(registration)"}));
}

INSTANTIATE_TEST_SUITE_P(StopSucceedsOrFails, FailedStart, ::testing::Bool());

struct KernelObjectFailure {
  const char* call;
  DWORD lastError;
  const char* err;
};

class KernelObjects : public ::testing::TestWithParam<KernelObjectFailure> {};

// The event and the capture thread: either failing is a set-up failure, also
// when the platform left no last error to go by.
TEST_P(KernelObjects, ThatCannotBeCreatedAreASetUpFailure) {
  const ProgramRun run = RunProgram({L"orlune", L"::1"}, [] {
    ScriptDefaults();
    // Past the device listener's event, which start-up creates first.
    const int skip = std::string(GetParam().call) == "CreateEventW" ? 1 : 0;
    standin::InjectFailure(GetParam().call, static_cast<int32_t>(GetParam().lastError), skip);
    standin::StartRecordingCalls();
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output.err, GetParam().err);
  EXPECT_EQ(IndexOfCall(run.calls, "IAudioClient::Start"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Failing, KernelObjects,
    ::testing::Values(
        KernelObjectFailure{"CreateEventW", ERROR_NOT_ENOUGH_MEMORY,
                            "Failed to initialize audio capturing: -2147024888\n"},
        KernelObjectFailure{"CreateEventW", 0, "Failed to initialize audio capturing: -2147467259\n"},
        KernelObjectFailure{"CreateThread", ERROR_NOT_ENOUGH_MEMORY,
                            "Failed to initialize audio capturing: -2147024888\n"},
        KernelObjectFailure{"CreateThread", 0, "Failed to initialize audio capturing: -2147467259\n"}),
    [](const ::testing::TestParamInfo<KernelObjectFailure>& info) {
      return std::string(info.param.call) + (info.param.lastError == 0 ? "WithNoLastError" : "");
    });

// Allocations in start-up, in order: the host text, the ring, then the host
// copy of the first connection attempt.
TEST(StartUp, NoMemoryForTheHostTextIsReportedAndEndsTheProgram) {
  for (int allocation : {0, 2}) {
    const ProgramRun run = RunProgram({L"orlune", L"::1", L"1"}, [=] {
      ScriptDefaults();
      FailNothrowArrayAllocation(allocation);
    });
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output.err, "Failed to copy the host text: -2147024882\n")
        << "allocation " << allocation;
  }
}

}  // namespace
