#include "app/streaming_loop.h"

#include "app/capture_start.h"
#include "app/exit_status.h"
#include "common/console_lines.h"
#include "net/server_connection.h"

namespace {

// Replaces a record whose capture thread has ended with a new one, built as
// start-up builds it, trying once a second until one starts. Each failure is
// reported once, until a different one comes.
void RebuildCapture(std::optional<AudioCapture>& capture) {
  ConsoleLines::CaptureRestarting(capture->captureResult.load());
  capture.reset();  // joins the thread, which has already ended
  CaptureFailure reported;
  for (;;) {
    capture.emplace();
    const CaptureFailure failure = StartCapture(*capture);
    if (failure.step == CaptureFailure::Step::kNone) return;
    if (failure != reported) ReportCaptureFailure(failure);
    reported = failure;
    capture.reset();
    Sleep(kRetryDelayMs);
  }
}

// Streams until a send fails. When capture ends first, it is rebuilt and
// streaming goes on over the same connection with the new ring's audio; a
// capture that ends together with a failed send is rebuilt by the next pass.
HRESULT Stream(const ServerConnection& connection, std::optional<AudioCapture>& capture) {
  for (;;) {
    const HRESULT result = capture->StreamTo(connection);
    if (result != kCaptureEnded) return result;
    RebuildCapture(capture);
  }
}

}  // namespace

int RunStreamingLoop(const wchar_t* host, int32_t port, std::optional<AudioCapture>& capture) {
  for (;;) {
    // A capture thread that ended while no connection was up.
    if (capture->captureEnded.load()) RebuildCapture(capture);

    ServerConnection connection(host, port);
    if (connection.host == nullptr) {
      ConsoleLines::HostCopyFailed(E_OUTOFMEMORY);
      return kCaptureFailedExitStatus;
    }

    ConsoleLines::Connecting(host, port);
    if (FAILED(connection.Connect())) {
      ConsoleLines::ConnectFailed();
      Sleep(kRetryDelayMs);
      continue;
    }

    ConsoleLines::Connected();
    const HRESULT result = Stream(connection, capture);
    if (FAILED(result)) ConsoleLines::StreamingFailed(result);
  }
}
