// The entry point: start-up, capture set-up, and the hand-over to the
// streaming loop, which never returns while there is memory for it.
#include <optional>

#include "orlune/app/capture_start.h"
#include "orlune/app/exit_status.h"
#include "orlune/app/streaming_loop.h"
#include "orlune/common/console_lines.h"
#include "orlune/common/wide_text.h"
#include "orlune/platform/win32.h"

namespace {

constexpr int32_t kDefaultPort = 8265;

bool IsValidCommandLine(int argc, wchar_t* argv[]) {
  if (argc != 2 && argc != 3) return false;
  return argc == 2 || _wtoi(argv[2]) != 0;
}

// Sets capture up, starts it and streams. Returns only on a failure, after
// reporting it; the capture record is torn down as it ends here, while the
// thread is still in the COM apartment.
int CaptureAndStream(const wchar_t* host, int32_t port) {
  // Heard from before capture opens its device, so that no switch is missed;
  // without it, capture stays on the device it opened.
  DefaultDeviceListener listener;
  listener.Start();
  std::optional<AudioCapture> capture(std::in_place);
  const CaptureFailure failure = StartCapture(*capture);
  if (failure.step != CaptureFailure::Step::kNone) {
    ReportCaptureFailure(failure);
    return kCaptureFailedExitStatus;
  }
  return RunStreamingLoop(host, port, listener, capture);
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  DWORD taskIndex = 0;
  HANDLE registration = AvSetMmThreadCharacteristicsW(L"Audio", &taskIndex);

  if (!IsValidCommandLine(argc, argv)) {
    ConsoleLines::Usage();
    return kUsageExitStatus;
  }

  const int32_t port = argc == 3 ? _wtoi(argv[2]) : kDefaultPort;
  wchar_t* host = CopyWideText(argv[1]);
  int status = kCaptureFailedExitStatus;
  if (host == nullptr) {
    ConsoleLines::HostCopyFailed(E_OUTOFMEMORY);
  } else {
    status = CaptureAndStream(host, port);
  }

  CoUninitialize();
  AvRevertMmThreadCharacteristics(registration);
  FreeWideText(host);
  return status;
}
