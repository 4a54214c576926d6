// The capture thread: the ring's only writer.
#include <cstring>

#include "capture/audio_capture.h"
#include "capture/stream_clock.h"

namespace {

// Passes without a packet before the stream's time is filled with silence.
// Four, not fewer: on Windows a pass often lasts 15.6 ms rather than 10, and
// an engine may hand over 20 ms at a time.
constexpr int64_t kQuietPasses = 4;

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
  StreamClock clock(kFramesPerSecond, kQuietPasses * passMs * kHundredNsPerMs,
                    ringBytes / kFrameBytes);
  HRESULT result = S_OK;
  while (!stopRequested.load()) {
    Sleep(static_cast<DWORD>(passMs));
    result = TakeWaitingPackets(clock);
    if (FAILED(result)) break;
    WriteSilence(clock.SilenceDue(counter.Now()));
  }

  AvRevertMmThreadCharacteristics(registration);
  return result;
}

// Takes every packet the engine holds, until it reports an empty buffer. The
// engine delivers a packet each period whatever this thread does, so taking
// only one per pass would fall further behind with every sleep that runs long,
// until the engine dropped audio. Each packet goes where its time stamp puts
// it in the stream.
HRESULT AudioCapture::TakeWaitingPackets(StreamClock& clock) {
  for (;;) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0;
    UINT64 counterPosition = 0;
    HRESULT result =
        captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition);
    if (FAILED(result)) return result;

    if (frames > 0) WritePlacedPacket(clock, data, frames, flags, counterPosition);

    result = captureClient->ReleaseBuffer(frames);
    if (FAILED(result) || frames == 0) return result;
  }
}

void AudioCapture::WritePlacedPacket(StreamClock& clock, const BYTE* data, UINT32 frames,
                                     DWORD flags, UINT64 counterPosition) {
  const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  if ((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0) {
    clock.FollowOn(frames);
    WritePacket(data, frames, silent);
    return;
  }
  const StreamClock::Placement placement =
      clock.Place(static_cast<int64_t>(counterPosition), frames);
  WriteSilence(placement.silentFramesBefore);
  const UINT32 skipped = placement.framesSkipped;
  WritePacket(silent ? data : data + skipped * kFrameBytes, frames - skipped, silent);
}

void AudioCapture::WriteSilence(UINT32 frames) { WritePacket(nullptr, frames, true); }

// Copies one packet into the ring at writePos: one chunk, or two when it
// crosses the ring's end. Each chunk is published and signalled on its own.
void AudioCapture::WritePacket(const BYTE* source, UINT32 frames, bool silent) {
  while (frames > 0) {
    const uint32_t position = writePos.load(std::memory_order_relaxed);
    const UINT32 roomFrames = (ringBytes - position) / kFrameBytes;
    const UINT32 chunkFrames = frames < roomFrames ? frames : roomFrames;
    const uint32_t chunkBytes = chunkFrames * kFrameBytes;

    if (silent) {
      memset(ring + position, 0, chunkBytes);
    } else {
      memcpy(ring + position, source, chunkBytes);
    }

    uint32_t next = position + chunkBytes;
    if (next >= ringBytes) next = 0;
    writePos.store(next, std::memory_order_release);
    bytesWritten.store(bytesWritten.load(std::memory_order_relaxed) + chunkBytes,
                       std::memory_order_release);
    SetEvent(dataReady);

    if (!silent) source += chunkBytes;
    frames -= chunkFrames;
  }
}
