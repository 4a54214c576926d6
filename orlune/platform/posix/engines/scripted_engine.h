// The scripted audio engine, for tests: a test sets the mix format, queues the
// packets the capture client will hand out, or lets it produce an endless
// counting pattern. The tests' log of platform calls and their injected
// failures are in tests/support/platform_controls.h.
#pragma once

#include <cstdint>
#include <vector>

#include "../audio/core_audio.h"

namespace standin::scripted {

struct MixFormatSpec {
  WORD formatTag = WAVE_FORMAT_EXTENSIBLE;
  WORD bitsPerSample = 32;
  WORD channels = 2;
  DWORD samplesPerSec = 44100;
  // The sub-format of the extensible form.
  bool floatSamples = true;
};

// The default: extensible IEEE float, 32 bits, 2 channels, 44,100 Hz, no
// packets, no counting pattern.
void Reset();

void SetMixFormat(const MixFormatSpec& format);
// The n-th device opened from now on (counting from 0) reports formats[n],
// and every later one the last of them.
void SetDeviceFormats(const std::vector<MixFormatSpec>& formats);

// A packet of bytes.size() / 8 frames with the given buffer flags. A packet
// flagged silent is handed out with a data pointer that faults when read.
// Queued packets have no time of their own: they come flagged
// AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, as does the unpaced pattern. The paced
// pattern's packets carry the time their first frame was played.
void QueuePacket(const std::vector<uint8_t>& bytes, DWORD flags = 0);
void QueueSilentPacket(UINT32 frames);

// Once the queue is empty, a started stream hands out `framesPerPacket`
// frames of a counting pattern each time that many frames have been played,
// at `framesPerSecond` (0: at every GetBuffer, as fast as it is asked): the
// stream's 32-bit words, little-endian, count 0, 1, 2, ... from the first
// packet on, through every opening of the device. Paced, it keeps no more
// than the stream's buffer duration, as Windows does: packets not taken in
// time are lost (their words skipped) and the next one is flagged as a data
// discontinuity.
void ProduceCountingPattern(UINT32 framesPerPacket, uint32_t framesPerSecond = 44100);

// Windows' loopback engine hands out no packets at all while nothing plays on
// the device, and flags the first one afterwards as a data discontinuity.
// From the paced counting pattern, the `frames` frames from `firstFrame` on
// (counted from Start, whole packets) play nothing, and the first packet
// after them comes `lateMs` late, as a waking engine's may. The pattern's
// words go on counting through the stretch, so a word's place in the
// pattern is its place in time.
struct QuietStretch {
  uint64_t firstFrame;
  uint64_t frames;
  int lateMs;
};
void PlayNothingFor(uint64_t firstFrame, uint64_t frames, int lateMs = 0);

// The user picks another default playback device `afterMs` from now: a new
// device with `format`, whose pattern starts at word 1 << 24 (the n-th new
// device's at n << 24). Watchers hear of it on a thread of the platform's own.
void ScheduleDefaultDeviceSwitch(int afterMs, const MixFormatSpec& format = {});
// The user picks the device that is the default already.
void ScheduleSwitchToTheSameDevice(int afterMs);

// The device in use goes away after `packetCalls` more packet calls (the
// capture client's GetBuffer): from then on every call of its clients fails
// with AUDCLNT_E_DEVICE_INVALIDATED, Stop included. Devices opened later work.
void InvalidateDeviceAfter(int packetCalls);

// Waits up to `timeoutMs` until the capture client has handed out and had
// released `count` packets with frames.
bool WaitForPacketsReleased(uint64_t count, int timeoutMs);

}  // namespace standin::scripted
