// The capture thread: the ring's only writer.
#include <cstring>

#include "capture/audio_capture.h"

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

  HRESULT result = S_OK;
  while (!stopRequested.load()) {
    Sleep(static_cast<DWORD>(periodMs / 2));
    result = TakeWaitingPackets();
    if (FAILED(result)) break;
  }

  AvRevertMmThreadCharacteristics(registration);
  return result;
}

// Takes every packet the engine holds, until it reports an empty buffer. The
// engine delivers a packet each period whatever this thread does, so taking
// only one per pass would fall further behind with every sleep that runs long,
// until the engine dropped audio.
HRESULT AudioCapture::TakeWaitingPackets() {
  for (;;) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    HRESULT result = captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(result)) return result;

    WritePacket(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);

    result = captureClient->ReleaseBuffer(frames);
    if (FAILED(result) || frames == 0) return result;
  }
}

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

    source += chunkBytes;
    frames -= chunkFrames;
  }
}
