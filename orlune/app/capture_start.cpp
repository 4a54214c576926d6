#include "orlune/app/capture_start.h"

#include "orlune/common/console_lines.h"
#include "orlune/common/last_error.h"

namespace {

CaptureFailure FailedAt(CaptureFailure::Step step, HRESULT result) {
  CaptureFailure failure;
  failure.step = step;
  failure.result = result;
  return failure;
}

}  // namespace

bool CaptureFailure::operator==(const CaptureFailure& other) const {
  return step == other.step && result == other.result && formatRefused == other.formatRefused &&
         bitsPerSample == other.bitsPerSample && channels == other.channels &&
         samplesPerSec == other.samplesPerSec;
}

CaptureFailure StartCapture(AudioCapture& capture) {
  capture.periodMs = kPeriodMs;
  capture.ringBytes = kRingBytes;

  HRESULT result = capture.Initialize();
  if (FAILED(result)) {
    CaptureFailure failure = FailedAt(CaptureFailure::Step::kInitialize, result);
    if (capture.RefusesMixFormat()) {
      failure.formatRefused = true;
      failure.bitsPerSample = capture.mixFormat->wBitsPerSample;
      failure.channels = capture.mixFormat->nChannels;
      failure.samplesPerSec = static_cast<int>(capture.mixFormat->nSamplesPerSec);
    }
    return failure;
  }

  capture.captureThread =
      CreateThread(nullptr, 0, AudioCapture::ThreadProc, &capture, 0, nullptr);
  if (capture.captureThread == nullptr) {
    return FailedAt(CaptureFailure::Step::kCreateThread, LastErrorResult());
  }

  result = capture.audioClient->Start();
  if (FAILED(result)) return FailedAt(CaptureFailure::Step::kStart, result);
  return {};
}

void ReportCaptureFailure(const CaptureFailure& failure) {
  if (failure.formatRefused) {
    ConsoleLines::UnsupportedFormat(failure.bitsPerSample, failure.channels,
                                    failure.samplesPerSec);
  }
  if (failure.step == CaptureFailure::Step::kStart) {
    ConsoleLines::StartFailed(failure.result);
  } else {
    ConsoleLines::InitializeFailed(failure.result);
  }
}
