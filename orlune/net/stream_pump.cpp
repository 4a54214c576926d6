// The stream pump: the ring's only reader. It sends every byte the capture
// thread writes, in order, until a send fails. Runs on the main thread and
// blocks in send and in the wait for new audio.
#include <cstring>

#include "orlune/capture/audio_capture.h"
#include "orlune/common/console_lines.h"
#include "orlune/net/server_connection.h"

namespace {

// The most one stretch copies out of the ring: whole frames, copied in tens
// of microseconds, and large enough that a reader catching up sends in few
// calls (64 KiB cost a quarter of the pump's throughput). It lives on the main
// thread's stack, a quarter of the smallest default stack Windows gives.
constexpr uint32_t kStretchBytes = 256 * 1024;
static_assert(kStretchBytes % kFrameBytes == 0, "a stretch holds whole frames");

// Sends all of `stretch`, continuing after partial sends. A failed send is
// reported and ends the stream.
HRESULT SendAll(const ServerConnection& connection, const BYTE* stretch, uint32_t length) {
  for (uint32_t sent = 0; sent < length;) {
    const int taken = send(connection.socket, reinterpret_cast<const char*>(stretch + sent),
                           static_cast<int>(length - sent), 0);
    if (taken == SOCKET_ERROR) {
      ConsoleLines::SendFailed(WSAGetLastError());
      return E_FAIL;
    }
    sent += static_cast<uint32_t>(taken);
  }
  return S_OK;
}

// How much of a stretch of `length` bytes to send after a send of
// `previousLength`: never the same length twice in a row. Linux's receiver
// takes the length of equal back-to-back segments for the connection's
// segment size; it then acknowledges one such segment only when its
// delayed-acknowledgement timer fires, 40 ms or more later, and Nagle's
// algorithm holds every later send until then. One frame less is enough to
// be told apart; the frame goes out with the next send.
uint64_t SendLength(uint64_t length, uint64_t previousLength) {
  return length == previousLength && length > kFrameBytes ? length - kFrameBytes : length;
}

}  // namespace

HRESULT AudioCapture::WaitForAudio(DWORD milliseconds) const {
  if (defaultDeviceChanged == nullptr) {
    WaitForSingleObject(dataReady, milliseconds);
    return S_OK;
  }
  const HANDLE wakers[2] = {dataReady, defaultDeviceChanged};
  const DWORD woken = WaitForMultipleObjects(2, wakers, FALSE, milliseconds);
  return woken == WAIT_OBJECT_0 + 1 ? kDefaultDeviceChanged : S_OK;
}

// The stream is counted in the writer's total bytes, so every position the
// pump holds is a frame boundary. Each stretch is copied out of the ring
// before it is sent: a send that blocks while the writer laps the ring then
// still sends one lap's audio, and the skip ahead happens between stretches.
HRESULT AudioCapture::StreamTo(const ServerConnection& connection) {
  uint64_t readTotal = LiveTotal();
  return StreamTo(connection, readTotal);
}

HRESULT AudioCapture::StreamTo(const ServerConnection& connection, uint64_t& readTotal) {
  BYTE stretch[kStretchBytes];
  const uint64_t overrunLimit = ReaderOverrunLimit(ringBytes);
  uint64_t previousLength = 0;

  for (;;) {
    // Loaded first: once the writer is seen gone, the total below is final.
    const bool writerEnded = captureEnded.load(std::memory_order_acquire);
    const uint64_t writerTotal = bytesWritten.load(std::memory_order_acquire);
    if (writerTotal - readTotal > overrunLimit) readTotal = writerTotal;

    const uint32_t readPos = static_cast<uint32_t>(readTotal % ringBytes);
    const uint64_t waiting = writerTotal - readTotal;
    uint64_t length = waiting;
    if (length > ringBytes - readPos) length = ringBytes - readPos;
    if (length > kStretchBytes) length = kStretchBytes;
    length = SendLength(length, previousLength);
    if (length == 0) {
      if (writerEnded) return kCaptureEnded;
      if (WaitForAudio() == kDefaultDeviceChanged) return kDefaultDeviceChanged;
      continue;
    }

    memcpy(stretch, ring + readPos, static_cast<size_t>(length));
    // The writer may have reached these bytes while they were copied: then
    // they are dropped, and the next pass skips ahead. The fence keeps the
    // copy's loads before the total's: an acquire load orders only what comes
    // after it, and a weakly ordered processor (ARM64) could otherwise read
    // bytes the total loaded below does not yet account for.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (bytesWritten.load(std::memory_order_relaxed) - readTotal > overrunLimit) continue;

    const HRESULT result = SendAll(connection, stretch, static_cast<uint32_t>(length));
    if (FAILED(result)) return result;
    readTotal += length;
    previousLength = length;
    // The frame held back from all that waited goes with the next pass's
    // audio rather than in a send (and a segment) of its own; alone if none
    // comes within a period, as when a pause begins.
    if (length + kFrameBytes == waiting && !writerEnded &&
        WaitForAudio(periodMs) == kDefaultDeviceChanged) {
      return kDefaultDeviceChanged;
    }
  }
}
