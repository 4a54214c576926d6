// The capture record shared by the main thread and the capture thread: the
// settings, the ring buffer with its write position and wake-up event, the
// loopback stream's clients and the capture thread's handle.
#pragma once

#include <atomic>
#include <cstdint>

#include "orlune/common/owning_ref.h"
#include "orlune/platform/win32.h"

class StreamClock;
struct ServerConnection;

// One frame: two 32-bit samples, left then right.
constexpr uint32_t kFrameBytes = 8;
// The capture thread publishes at most this part of the ring at a time, so a
// reader that copies a stretch can tell whether the writer reached it.
constexpr uint32_t kWriterChunkDivisor = 4;
// The only rate captured: a second of the stream is this many frames.
constexpr uint32_t kFramesPerSecond = 44100;

// The record's settings as start-up fills them in.
constexpr int32_t kPeriodMs = 20;
constexpr uint32_t kRingBytes = 705600;  // two seconds of 44,100 frames a second
// The engine keeps this many periods of audio for the capture thread, so that
// a pass that runs late (Windows' Sleep(10) often lasts 15.6 ms, a busy
// machine longer) loses nothing. The thread takes all that waits each pass,
// so the latency stays that of one pass.
constexpr uint32_t kEngineBufferPeriods = 10;
// How long a new loopback stream may take to deliver its first packet before
// the capture thread calls the engine quiet since capture started. Windows'
// engine delivers within a period when anything plays; Wine's loopback takes
// up to about 0.9 s, PulseAudio's monitors up to 2.5 s on a busy machine, and
// silence filled in before audio that was coming would only push that audio
// back.
constexpr int32_t kFirstDeliveryMs = 3000;

// The most silence one capture pass fills in: half the ring.
constexpr uint32_t MostFilledFrames(uint32_t ringBytes) { return ringBytes / 2 / kFrameBytes; }
// The most one capture pass publishes: the silence it may fill in, then the
// engine's whole buffer of packets.
constexpr uint64_t MostPassBytes(uint32_t ringBytes, int32_t periodMs) {
  return uint64_t{MostFilledFrames(ringBytes)} * kFrameBytes +
         uint64_t{kEngineBufferPeriods} * static_cast<uint32_t>(periodMs) * kFramesPerSecond /
             1000 * kFrameBytes;
}
// A reader further behind the writer than this skips ahead to live audio: past
// it, the chunk the writer may be copying in could reach what the reader reads.
constexpr uint64_t ReaderOverrunLimit(uint32_t ringBytes) {
  return ringBytes - ringBytes / kWriterChunkDivisor;
}
// A reader that was up to date when a pass began, however late it wakes, sends
// all that the pass wrote.
static_assert(MostPassBytes(kRingBytes, kPeriodMs) <= ReaderOverrunLimit(kRingBytes),
              "one capture pass never publishes more than the reader may fall behind");

// StreamTo's result when the capture thread has ended and everything it wrote
// has been sent: the connection is still good, the capture is not.
constexpr HRESULT kCaptureEnded = S_FALSE;
// StreamTo's result when defaultDeviceChanged woke it: the connection is still
// good, and the capture may be on a device that is no longer the default.
constexpr HRESULT kDefaultDeviceChanged = 2;

struct AudioCapture {
  int32_t periodMs = 0;
  uint32_t ringBytes = 0;
  BYTE* ring = nullptr;
  std::atomic<uint32_t> writePos{0};
  HANDLE dataReady = nullptr;
  OwningRef<IAudioClient> audioClient;
  OwningRef<IAudioCaptureClient> captureClient;
  WAVEFORMATEX* mixFormat = nullptr;
  // The captured device's endpoint id.
  LPWSTR deviceId = nullptr;
  HANDLE captureThread = nullptr;
  std::atomic<bool> stopRequested{false};

  // Every byte the capture thread has written since set-up, stored after the
  // bytes are in the ring and after writePos: the reader's measure of how far
  // it is behind, laps included.
  std::atomic<uint64_t> bytesWritten{0};
  // Set by the capture thread as it ends, after storing its result.
  std::atomic<HRESULT> captureResult{S_OK};
  std::atomic<bool> captureEnded{false};
  // Borrowed, when set: an event that also ends StreamTo's wait for audio.
  HANDLE defaultDeviceChanged = nullptr;

  AudioCapture() = default;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  ~AudioCapture();

  // Sets up a loopback stream of the default playback device. A refused mix
  // format gives E_FAIL and stays in mixFormat for the caller to report.
  HRESULT Initialize();
  bool RefusesMixFormat() const;
  // How much audio the engine keeps for a capture pass that comes late: also
  // how long it must deliver nothing before the capture thread calls it quiet.
  REFERENCE_TIME EngineBufferDuration() const;

  static DWORD WINAPI ThreadProc(LPVOID parameter);
  HRESULT CaptureLoop();

  // Sends the ring's new bytes on the connection, on the main thread, until a
  // send fails (E_FAIL, after printing the send error), the capture thread
  // has ended and everything it wrote is sent (kCaptureEnded), or
  // defaultDeviceChanged is signalled (kDefaultDeviceChanged). Blocks while
  // it waits for audio and while a send waits for the network. Starts with
  // live audio.
  HRESULT StreamTo(const ServerConnection& connection);
  // The same, from `readTotal` (a total of bytesWritten: LiveTotal(), or what
  // an earlier call left there) on; on return it holds how far the stream got,
  // so that a later call on the same record goes on from there.
  HRESULT StreamTo(const ServerConnection& connection, uint64_t& readTotal);
  // Where live audio is now, as a stream position for StreamTo.
  uint64_t LiveTotal() const { return bytesWritten.load(std::memory_order_acquire); }

 private:
  HRESULT WaitForAudio(DWORD milliseconds = INFINITE) const;
  HRESULT TakeWaitingPackets(StreamClock& clock, int64_t now);
  void WritePlacedPacket(StreamClock& clock, int64_t now, const BYTE* data, UINT32 frames,
                         DWORD flags, UINT64 counterPosition);
  void WriteSilence(UINT32 frames);
  void WritePacket(const BYTE* source, UINT32 frames, bool silent);
  void SignalWritten();

  // The capture thread's own: bytesWritten when it last signalled dataReady.
  uint64_t bytesSignalled = 0;
};
