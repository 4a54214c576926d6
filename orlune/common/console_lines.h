// Every line orlune prints, in one table: one formatted print per line, on the
// stream the user expects it on. Progress goes to standard output, errors to
// standard error, except the send error, which goes with the progress lines.
#pragma once

#include "orlune/platform/win32.h"

namespace ConsoleLines {

inline void Usage() { fprintf(stderr, "Usage: orlune <tavrin server IP> [port]\n"); }

inline void UnsupportedFormat(int bitsPerSample, int channels, int samplesPerSec) {
  fprintf(stderr, "Unsupported wave format: %d bits per sample, %d channels, %d samples / sec.\n",
          bitsPerSample, channels, samplesPerSec);
}

inline void InitializeFailed(HRESULT result) {
  fprintf(stderr, "Failed to initialize audio capturing: %d\n", static_cast<int>(result));
}

inline void StartFailed(HRESULT result) {
  fprintf(stderr, "Failed to start capturing: %d\n", static_cast<int>(result));
}

inline void Connecting(const wchar_t* host, int port) {
  printf("Connecting to %S:%d...\n", host, port);
}

inline void ConnectFailed() { fprintf(stderr, "Failed to connect.  Retrying in 1 second...\n"); }

inline void Connected() { printf("Successfully connected.  Streaming audio...\n"); }

inline void SendFailed(int socketError) { printf("Error sending: %d\n", socketError); }

inline void StreamingFailed(HRESULT result) {
  fprintf(stderr, "Error while streaming audio: %d\n", static_cast<int>(result));
}

inline void CaptureRestarting(HRESULT result) {
  fprintf(stderr, "Audio capture stopped: %d.  Restarting...\n", static_cast<int>(result));
}

inline void DefaultDeviceChanged() { printf("Default playback device changed.  Restarting...\n"); }

inline void HostCopyFailed(HRESULT result) {
  fprintf(stderr, "Failed to copy the host text: %d\n", static_cast<int>(result));
}

}  // namespace ConsoleLines
