// The capture thread: the ring's only writer.
#include <algorithm>
#include <cstring>
#include <optional>

#include "orlune/capture/audio_capture.h"
#include "orlune/capture/stream_clock.h"

namespace {

// The performance counter's time now, in the 100 ns units of the engine's
// time stamps.
class CounterClock {
 public:
  CounterClock() { QueryPerformanceFrequency(&frequency_); }

  int64_t Now() const {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    const int64_t ticks = count.QuadPart;
    const int64_t perSecond = frequency_.QuadPart;
    return ticks / perSecond * kHundredNsPerSecond +
           ticks % perSecond * kHundredNsPerSecond / perSecond;
  }

 private:
  LARGE_INTEGER frequency_;
};

}  // namespace

DWORD WINAPI AudioCapture::ThreadProc(LPVOID parameter) {
  auto* capture = static_cast<AudioCapture*>(parameter);
  HRESULT result = capture->CaptureLoop();
  // Tell the reader that nothing more will come, and wake it to see that.
  capture->captureResult.store(result);
  capture->captureEnded.store(true, std::memory_order_release);
  SetEvent(capture->dataReady);
  return static_cast<DWORD>(result);
}

HRESULT AudioCapture::CaptureLoop() {
  DWORD taskIndex = 0;
  HANDLE registration = AvSetMmThreadCharacteristicsW(L"Audio", &taskIndex);

  const int32_t passMs = periodMs / 2;
  const CounterClock counter;
  // Capture starts as this thread does: start-up starts the stream right
  // after creating it.
  const StreamClock::Margins margins = {EngineBufferDuration(), kFirstDeliveryMs * kHundredNsPerMs,
                                        periodMs * kHundredNsPerMs};
  StreamClock clock(counter.Now(), kFramesPerSecond, margins, MostFilledFrames(ringBytes));
  bytesSignalled = bytesWritten.load(std::memory_order_relaxed);
  HRESULT result = S_OK;
  while (!stopRequested.load()) {
    Sleep(static_cast<DWORD>(passMs));
    const int64_t now = counter.Now();
    result = TakeWaitingPackets(clock, now);
    if (SUCCEEDED(result)) WriteSilence(clock.SilenceDue(now));
    SignalWritten();
    if (FAILED(result)) break;
  }

  AvRevertMmThreadCharacteristics(registration);
  return result;
}

// Takes every packet the engine holds, until it reports an empty buffer. The
// engine delivers a packet each period whatever this thread does, so taking
// only one per pass would fall further behind with every sleep that runs long,
// until the engine dropped audio. Each packet goes where the stream clock
// puts it.
HRESULT AudioCapture::TakeWaitingPackets(StreamClock& clock, int64_t now) {
  for (;;) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0;
    UINT64 counterPosition = 0;
    HRESULT result =
        captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition);
    if (FAILED(result)) return result;

    if (frames > 0) WritePlacedPacket(clock, now, data, frames, flags, counterPosition);

    result = captureClient->ReleaseBuffer(frames);
    if (FAILED(result) || frames == 0) return result;
  }
}

void AudioCapture::WritePlacedPacket(StreamClock& clock, int64_t now, const BYTE* data,
                                     UINT32 frames, DWORD flags, UINT64 counterPosition) {
  std::optional<int64_t> stamp;
  if ((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0) {
    stamp = static_cast<int64_t>(counterPosition);
  }
  const bool afterLoss = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
  WriteSilence(clock.Place(now, frames, stamp, afterLoss));
  WritePacket(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
}

void AudioCapture::WriteSilence(UINT32 frames) { WritePacket(nullptr, frames, true); }

// Wakes the reader for what was written since it was last woken, if
// anything: at the end of each pass, so that however many packets a pass
// takes the reader wakes and sends once, and within a pass whenever a
// kWriterChunkDivisor part of the ring waits, so that a long pass neither
// keeps the reader waiting nor laps it.
void AudioCapture::SignalWritten() {
  const uint64_t total = bytesWritten.load(std::memory_order_relaxed);
  if (total == bytesSignalled) return;
  bytesSignalled = total;
  SetEvent(dataReady);
}

// Copies one packet into the ring at writePos, in chunks that end at the
// ring's end and hold at most a kWriterChunkDivisor part of the ring. Each
// chunk is published on its own, and signalled once that part of the ring
// waits unsignalled.
void AudioCapture::WritePacket(const BYTE* source, UINT32 frames, bool silent) {
  const UINT32 mostChunkFrames = ringBytes / kWriterChunkDivisor / kFrameBytes;
  while (frames > 0) {
    const uint32_t position = writePos.load(std::memory_order_relaxed);
    const UINT32 roomFrames = (ringBytes - position) / kFrameBytes;
    const UINT32 chunkFrames = std::min({frames, roomFrames, mostChunkFrames});
    const uint32_t chunkBytes = chunkFrames * kFrameBytes;

    // The chunk may overwrite bytes a reader is copying out: every total
    // published before must be seen before any of its bytes, so that the
    // reader's check after its copy sees how far the writer has got.
    std::atomic_thread_fence(std::memory_order_release);
    if (silent) {
      memset(ring + position, 0, chunkBytes);
    } else {
      memcpy(ring + position, source, chunkBytes);
    }

    uint32_t next = position + chunkBytes;
    if (next >= ringBytes) next = 0;
    writePos.store(next, std::memory_order_release);
    const uint64_t total = bytesWritten.load(std::memory_order_relaxed) + chunkBytes;
    bytesWritten.store(total, std::memory_order_release);
    if (total - bytesSignalled >= ringBytes / kWriterChunkDivisor) SignalWritten();

    if (!silent) source += chunkBytes;
    frames -= chunkFrames;
  }
}
