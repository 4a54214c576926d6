// Setting capture up and starting it: at start-up, and again in the streaming
// loop after the audio device has failed.
#pragma once

#include "orlune/capture/audio_capture.h"
#include "orlune/platform/win32.h"

struct CaptureFailure {
  enum class Step { kNone, kInitialize, kCreateThread, kStart };

  Step step = Step::kNone;
  HRESULT result = S_OK;
  // The mix format, when set-up refused it.
  bool formatRefused = false;
  int bitsPerSample = 0;
  int channels = 0;
  int samplesPerSec = 0;

  bool operator==(const CaptureFailure& other) const;
  bool operator!=(const CaptureFailure& other) const { return !(*this == other); }
};

// Fills the record's settings, sets it up, creates the capture thread and
// starts the stream. The record must be fresh; after a failure it holds what
// was built, for its tear-down.
CaptureFailure StartCapture(AudioCapture& capture);

// The console lines for a failure: the refused format and the set-up
// failure, the set-up failure alone, or the failed start.
void ReportCaptureFailure(const CaptureFailure& failure);
