// The streaming loop: connect, stream, and connect again, for as long as the
// process lives. When the audio device fails, capture is built anew.
#pragma once

#include <cstdint>
#include <optional>

#include "orlune/capture/audio_capture.h"
#include "orlune/capture/default_device_listener.h"

constexpr unsigned kRetryDelayMs = 1000;

// `capture` holds a started record; the loop replaces it when its capture
// thread ends on a failure, and when `listener` hears that the user picked
// another default playback device. Returns only when there was no memory for
// a pass, with the process's exit status.
int RunStreamingLoop(const wchar_t* host, int32_t port, DefaultDeviceListener& listener,
                     std::optional<AudioCapture>& capture);
