// Capture set-up against the scripted engine: which platform calls it makes,
// what it leaves in the record when a step fails, and what the tear-down then
// releases.
#include <gtest/gtest.h>

#include <memory>

#include "allocation_failure.h"
#include "orlune/app/capture_start.h"
#include "scripted_capture.h"

namespace {

using standin::scripted::MixFormatSpec;

// 705600 bytes hold two seconds of the accepted format: 44100 frames a second of 8 bytes each (two
// 32-bit samples) make 352800 bytes a second.
constexpr uint32_t kTestRingBytes = 705600;

// Recording starts last, so neither the apartment's entry nor the making of the record shows up in
// the call lists the tests compare.
class CaptureSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    capture = std::make_unique<AudioCapture>();
    capture->periodMs = 20;
    capture->ringBytes = kTestRingBytes;
    standin::StartRecordingCalls();
  }

  // Tears the record down and returns the platform calls the tear-down made.
  std::vector<std::string> TearDownCalls() {
    // The calls recorded so far belong to set-up and are skipped. The record is gone afterwards
    // and `capture` is null, so a test must check its fields before calling this.
    const size_t before = standin::RecordedCalls().size();
    capture.reset();
    return CallsSince(before);
  }

  // Declared before the record so that it is destroyed after it: the COM interfaces must be
  // released while the thread is still in the apartment.
  ApartmentMembership apartment;
  std::unique_ptr<AudioCapture> capture;
};


TEST_F(CaptureSetUp, OpensALoopbackStreamOfTheDefaultPlaybackDevice) {
  ASSERT_EQ(capture->Initialize(), S_OK);
  EXPECT_EQ(standin::RecordedCalls(), kSuccessfulSetUpCalls);
  EXPECT_TRUE(capture->audioClient);
  EXPECT_TRUE(capture->captureClient);
  EXPECT_NE(capture->mixFormat, nullptr);
  EXPECT_NE(capture->ring, nullptr);
  EXPECT_NE(capture->dataReady, nullptr);
  EXPECT_EQ(capture->writePos.load(), 0u);

  // The stream is stopped before anything is freed. The two CoTaskMemFree calls are the mix format
  // and the device's id, and the capture client goes before the audio client it came from. Freeing
  // the ring is no platform call and leaves no trace here.
  EXPECT_EQ(TearDownCalls(),
            (std::vector<std::string>{"IAudioClient::Stop", "CoTaskMemFree", "CoTaskMemFree",
                                      "CloseHandle(event)", "IAudioCaptureClient::Release",
                                      "IAudioClient::Release"}));
}

// The duration is in units of 100 ns: 35 ms are 350000 units, and the expected 3500000 is ten
// periods, 350 ms. Index 6 makes it the seventh call of set-up.
TEST_F(CaptureSetUp, BufferDurationFollowsThePeriod) {
  capture->periodMs = 35;
  ASSERT_EQ(capture->Initialize(), S_OK);
  EXPECT_EQ(IndexOfCall(standin::RecordedCalls(),
                        "IAudioClient::Initialize(shared, 0x20000, 3500000, 0)"),
            6);
}

// The first `count` calls of a successful set-up, then the device's release
// with which set-up stops.
std::vector<std::string> SetUpStoppingAfter(size_t count) {
  // The injected call is recorded although it fails, so `count` includes it: 7 ends with
  // IAudioClient::Initialize, at index 6. A count beyond the list's length would run past its end.
  std::vector<std::string> calls(kSuccessfulSetUpCalls.begin(),
                                 kSuccessfulSetUpCalls.begin() + static_cast<long>(count));
  calls.push_back("IMMDevice::Release");
  return calls;
}

// One set-up step made to fail, with the state the record must then be in and the calls its
// tear-down must make.
struct FailingStep {
  const char* call;  // the injected call's name
  HRESULT failure;
  // How much of the successful set-up's call list runs before set-up stops.
  std::vector<std::string> setUpCalls;
  bool audioClientSet;
  bool mixFormatSet;
  std::vector<std::string> tearDownCalls;
};

// GoogleTest finds this by the argument's type and prints the call's name in a failure message
// instead of the struct's bytes.
void PrintTo(const FailingStep& step, std::ostream* out) { *out << step.call; }

class CaptureSetUpFailure : public CaptureSetUp,
                            public ::testing::WithParamInterface<FailingStep> {};

TEST_P(CaptureSetUpFailure, PassesTheResultOnAndTearsDownExactlyWhatWasSet) {
  const FailingStep& step = GetParam();
  standin::InjectFailure(step.call, step.failure);

  EXPECT_EQ(capture->Initialize(), step.failure);
  EXPECT_EQ(standin::RecordedCalls(), step.setUpCalls);
  EXPECT_EQ(static_cast<bool>(capture->audioClient), step.audioClientSet);
  EXPECT_EQ(capture->mixFormat != nullptr, step.mixFormatSet);
  // GetService is what fills captureClient, and the ring and then the event come after it, so none
  // of the steps in this suite can leave one of the three set.
  EXPECT_FALSE(capture->captureClient);
  EXPECT_EQ(capture->ring, nullptr);
  EXPECT_EQ(capture->dataReady, nullptr);
  // This comes last because it destroys the record whose fields are checked above.
  EXPECT_EQ(TearDownCalls(), step.tearDownCalls);
}

// The device's id, which set-up takes first of all, is freed after the format.
const std::vector<std::string> kFreeId = {"CoTaskMemFree"};
// Stop is expected as soon as the audio client is set, even if the stream was never initialized.
// The order that counts is the list's, not the name's: the id is freed before the client is
// released.
const std::vector<std::string> kStopReleaseClientFreeId = {"IAudioClient::Stop", "CoTaskMemFree",
                                                           "IAudioClient::Release"};
const std::vector<std::string> kStopFreeFormatAndIdReleaseClient = {
    "IAudioClient::Stop", "CoTaskMemFree", "CoTaskMemFree", "IAudioClient::Release"};

// A failed GetDefaultAudioEndpoint yields no device, so its list has no IMMDevice::Release at the
// end. From Activate on, the id is already held and must be freed.
INSTANTIATE_TEST_SUITE_P(
    EachStep, CaptureSetUpFailure,
    ::testing::Values(
        FailingStep{"CoCreateInstance", REGDB_E_CLASSNOTREG, {"CoCreateInstance"}, false, false, {}},
        FailingStep{"IMMDeviceEnumerator::GetDefaultAudioEndpoint",
                    E_NOTFOUND,
                    {kSuccessfulSetUpCalls.begin(), kSuccessfulSetUpCalls.begin() + 3},
                    false,
                    false,
                    {}},
        FailingStep{"IMMDevice::GetId", E_OUTOFMEMORY, SetUpStoppingAfter(4), false, false, {}},
        FailingStep{"IMMDevice::Activate",
                    E_OUTOFMEMORY,
                    SetUpStoppingAfter(5),
                    false,
                    false,
                    kFreeId},
        FailingStep{"IAudioClient::GetMixFormat",
                    AUDCLNT_E_DEVICE_INVALIDATED,
                    SetUpStoppingAfter(6),
                    true,
                    false,
                    kStopReleaseClientFreeId},
        FailingStep{"IAudioClient::Initialize",
                    AUDCLNT_E_UNSUPPORTED_FORMAT,
                    SetUpStoppingAfter(7),
                    true,
                    true,
                    kStopFreeFormatAndIdReleaseClient},
        FailingStep{"IAudioClient::GetService",
                    AUDCLNT_E_WRONG_ENDPOINT_TYPE,
                    SetUpStoppingAfter(8),
                    true,
                    true,
                    kStopFreeFormatAndIdReleaseClient}),
    [](const ::testing::TestParamInfo<FailingStep>& info) {
      // GoogleTest allows no colons in a test's name, so what follows the last one is taken:
      // "IMMDevice::GetId" becomes "GetId", while "CoCreateInstance" has none and stays whole.
      std::string name = info.param.call;
      return name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1);
    });

// The last two set-up steps fill the record further before they can fail.
TEST_F(CaptureSetUp, EventCreationFailureIsASetUpFailure) {
  // CreateEventW reports failure through a Win32 error code, not an HRESULT, so the plain code is
  // injected and its HRESULT form is expected back.
  standin::InjectFailure("CreateEventW", static_cast<int32_t>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(capture->Initialize(), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(capture->captureClient);
  EXPECT_NE(capture->ring, nullptr);
  EXPECT_EQ(capture->dataReady, nullptr);
  // Without an event there is no CloseHandle, but the capture client, obtained earlier, must now
  // be released.
  EXPECT_EQ(TearDownCalls(),
            (std::vector<std::string>{"IAudioClient::Stop", "CoTaskMemFree", "CoTaskMemFree",
                                      "IAudioCaptureClient::Release", "IAudioClient::Release"}));
}

// The ring is allocated before the event is created, so dataReady stays null too, and the
// tear-down matches that of a failed event.
TEST_F(CaptureSetUp, NoMemoryForTheRingIsASetUpFailure) {
  FailNothrowArrayAllocation(0);
  EXPECT_EQ(capture->Initialize(), E_OUTOFMEMORY);
  EXPECT_EQ(capture->ring, nullptr);
  EXPECT_EQ(capture->dataReady, nullptr);
  EXPECT_EQ(TearDownCalls(),
            (std::vector<std::string>{"IAudioClient::Stop", "CoTaskMemFree", "CoTaskMemFree",
                                      "IAudioCaptureClient::Release", "IAudioClient::Release"}));
}

// Initialize never ran here: the tear-down must pass over each unset field, and must not call Stop
// without a client.
TEST_F(CaptureSetUp, ARecordHoldingOnlyItsSettingsTearsDownWithoutPlatformCalls) {
  EXPECT_TRUE(TearDownCalls().empty());
}

struct FormatCase {
  MixFormatSpec format;
  // The exact line expected on stderr, its newline included.
  const char* refusal;  // nullptr when accepted
};

// The format's fifth value is not printed, so the first two cases of the suite look alike in a
// failure message.
void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << "tag " << c.format.formatTag << ", " << c.format.bitsPerSample << " bits, "
       << c.format.channels << " channels, " << c.format.samplesPerSec << " Hz";
}

class MixFormatTest : public CaptureSetUp, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(MixFormatTest, AcceptsOnly32BitStereoAt44100) {
  // Must precede Initialize, which reads the mix format during set-up.
  standin::scripted::SetMixFormat(GetParam().format);
  const HRESULT result = capture->Initialize();
  if (GetParam().refusal == nullptr) {
    EXPECT_EQ(result, S_OK);
    EXPECT_FALSE(capture->RefusesMixFormat());
  } else {
    EXPECT_EQ(result, E_FAIL);
    // Asked before the tear-down, as it needs the record. The refused format stays in the record
    // until then, which is why the list below frees two blocks.
    EXPECT_TRUE(capture->RefusesMixFormat());
    EXPECT_EQ(TearDownCalls(), kStopFreeFormatAndIdReleaseClient);
  }
}

// Start-up's report of a refusal names all three values, then the set-up
// failure.
TEST_P(MixFormatTest, ARefusalIsReportedWithTheFormatsValues) {
  standin::scripted::SetMixFormat(GetParam().format);
  // A record of its own, since StartCapture does the whole set-up itself; the fixture's stays
  // uninitialized in this test.
  AudioCapture fresh;
  const CaptureFailure failure = StartCapture(fresh);
  ::testing::internal::CaptureStderr();
  if (failure.step != CaptureFailure::Step::kNone) ReportCaptureFailure(failure);
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (GetParam().refusal == nullptr) {
    EXPECT_EQ(failure.step, CaptureFailure::Step::kNone);
    EXPECT_EQ(err, "");
  } else {
    // -2147467259 is E_FAIL (0x80004005) printed as a signed decimal.
    EXPECT_EQ(err, std::string(GetParam().refusal) +
                       "Failed to initialize audio capturing: -2147467259\n");
  }
}

// The accepted cases vary the format tag, which must not matter: even 32-bit WAVE_FORMAT_PCM
// passes. The refused ones differ in bits, rate or channels, the last in all three at once.
INSTANTIATE_TEST_SUITE_P(
    Formats, MixFormatTest,
    ::testing::Values(
        FormatCase{{WAVE_FORMAT_EXTENSIBLE, 32, 2, 44100, true}, nullptr},
        FormatCase{{WAVE_FORMAT_EXTENSIBLE, 32, 2, 44100, false}, nullptr},
        FormatCase{{WAVE_FORMAT_IEEE_FLOAT, 32, 2, 44100, true}, nullptr},
        FormatCase{{WAVE_FORMAT_PCM, 32, 2, 44100, false}, nullptr},
        FormatCase{{WAVE_FORMAT_PCM, 16, 2, 44100, false},
                   "Unsupported wave format: 16 bits per sample, 2 channels, 44100 samples / sec.\n"},
        FormatCase{{WAVE_FORMAT_EXTENSIBLE, 32, 2, 48000, true},
                   "Unsupported wave format: 32 bits per sample, 2 channels, 48000 samples / sec.\n"},
        FormatCase{{WAVE_FORMAT_EXTENSIBLE, 32, 6, 48000, true},
                   "Unsupported wave format: 32 bits per sample, 6 channels, 48000 samples / sec.\n"},
        FormatCase{{WAVE_FORMAT_EXTENSIBLE, 24, 1, 22050, false},
                   "Unsupported wave format: 24 bits per sample, 1 channels, 22050 samples / sec.\n"}));

}  // namespace
