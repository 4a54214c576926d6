#include "orlune/app/streaming_loop.h"

#include "orlune/app/capture_start.h"
#include "orlune/app/exit_status.h"
#include "orlune/common/console_lines.h"
#include "orlune/net/server_connection.h"

namespace {

// Builds a new record as start-up builds it, in place of one just torn down,
// trying once a second until one starts. Each failure is reported once, until
// a different one comes. It opens whatever is the default then, so a switch
// during the tries ends on the newest default.
void BuildCaptureAgain(std::optional<AudioCapture>& capture) {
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

// Replaces a record whose capture thread has ended.
void RebuildLostCapture(std::optional<AudioCapture>& capture) {
  ConsoleLines::CaptureRestarting(capture->captureResult.load());
  capture.reset();  // joins the thread, which has already ended
  BuildCaptureAgain(capture);
}

// Moves capture to the new default device, when the user has picked one that
// is not the captured device. Returns whether it moved.
bool FollowTheDefaultDevice(DefaultDeviceListener& listener, std::optional<AudioCapture>& capture) {
  if (!listener.TakeRequest() || !listener.DefaultIsNot(capture->deviceId)) return false;
  ConsoleLines::DefaultDeviceChanged();
  capture.reset();
  BuildCaptureAgain(capture);
  return true;
}

// Streams until a send fails. When capture ends first, or the default device
// changes, capture is built again and streaming goes on over the same
// connection with the new ring's audio; a capture that ends together with a
// failed send is rebuilt by the next pass. A wake that moves nothing goes on
// from where the stream was, so what was captured meanwhile is sent too.
HRESULT Stream(const ServerConnection& connection, DefaultDeviceListener& listener,
               std::optional<AudioCapture>& capture) {
  uint64_t readTotal = capture->LiveTotal();
  for (;;) {
    capture->defaultDeviceChanged = listener.changed();
    const HRESULT result = capture->StreamTo(connection, readTotal);
    if (result == kCaptureEnded) {
      RebuildLostCapture(capture);
      readTotal = capture->LiveTotal();
    } else if (result == kDefaultDeviceChanged) {
      if (FollowTheDefaultDevice(listener, capture)) readTotal = capture->LiveTotal();
    } else {
      return result;
    }
  }
}

}  // namespace

int RunStreamingLoop(const wchar_t* host, int32_t port, DefaultDeviceListener& listener,
                     std::optional<AudioCapture>& capture) {
  for (;;) {
    // What happened to capture while no connection was up.
    if (capture->captureEnded.load()) {
      RebuildLostCapture(capture);
    } else {
      FollowTheDefaultDevice(listener, capture);
    }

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
    const HRESULT result = Stream(connection, listener, capture);
    if (FAILED(result)) ConsoleLines::StreamingFailed(result);
  }
}
