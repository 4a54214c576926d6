#include "app/streaming_loop.h"

#include "app/console_lines.h"
#include "app/exit_status.h"
#include "capture/audio_capture.h"
#include "net/server_connection.h"

namespace {

enum class PassOutcome { kGoOn, kCaptureStopped, kOutOfMemory };

PassOutcome RunOnePass(const wchar_t* host, int32_t port, AudioCapture& capture) {
  ServerConnection connection(host, port);
  if (connection.host == nullptr) return PassOutcome::kOutOfMemory;

  ConsoleLines::Connecting(host, port);
  if (FAILED(connection.Connect())) {
    ConsoleLines::ConnectFailed();
    Sleep(kRetryDelayMs);
    return PassOutcome::kGoOn;
  }

  ConsoleLines::Connected();
  const HRESULT result = capture.StreamTo(connection);
  if (capture.captureEnded.load()) return PassOutcome::kCaptureStopped;
  if (FAILED(result)) ConsoleLines::StreamingFailed(result);
  return PassOutcome::kGoOn;
}

}  // namespace

int RunStreamingLoop(const wchar_t* host, int32_t port, AudioCapture& capture) {
  for (;;) {
    // A capture thread that has ended while no connection was up is noticed
    // here rather than only once a server answers.
    const PassOutcome outcome = capture.captureEnded.load() ? PassOutcome::kCaptureStopped
                                                            : RunOnePass(host, port, capture);
    switch (outcome) {
      case PassOutcome::kGoOn:
        break;
      case PassOutcome::kCaptureStopped:
        ConsoleLines::CaptureStopped(capture.captureResult.load());
        return kCaptureStoppedExitStatus;
      case PassOutcome::kOutOfMemory:
        ConsoleLines::HostCopyFailed(E_OUTOFMEMORY);
        return kCaptureFailedExitStatus;
    }
  }
}
