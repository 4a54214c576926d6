// Set-up and tear-down of the capture record.
#include "orlune/capture/audio_capture.h"

#include <new>

#include "orlune/capture/stream_clock.h"
#include "orlune/common/last_error.h"

namespace {

constexpr WORD kAcceptedBitsPerSample = 32;
constexpr WORD kAcceptedChannels = 2;
constexpr DWORD kAcceptedSamplesPerSec = kFramesPerSecond;

// The default playback device of the console role. The enumerator is
// released as soon as it has answered.
HRESULT OpenDefaultPlaybackDevice(OwningRef<IMMDevice>& device) {
  OwningRef<IMMDeviceEnumerator> enumerator;
  HRESULT result =
      CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                       __uuidof(IMMDeviceEnumerator), enumerator.Out());
  if (FAILED(result)) return result;
  return enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.OutTyped());
}

// The tag and sub-format are not looked at: any 32-bit stereo mix at
// 44,100 Hz goes out as it is.
bool IsAcceptedMixFormat(const WAVEFORMATEX& format) {
  return format.wBitsPerSample == kAcceptedBitsPerSample &&
         format.nChannels == kAcceptedChannels &&
         format.nSamplesPerSec == kAcceptedSamplesPerSec;
}

}  // namespace

HRESULT AudioCapture::Initialize() {
  OwningRef<IMMDevice> device;
  HRESULT result = OpenDefaultPlaybackDevice(device);
  if (FAILED(result)) return result;

  result = device->GetId(&deviceId);
  if (FAILED(result)) return result;

  result = device->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr,
                            audioClient.Out());
  if (FAILED(result)) return result;

  result = audioClient->GetMixFormat(&mixFormat);
  if (FAILED(result)) return result;
  if (RefusesMixFormat()) return E_FAIL;

  result = audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                   EngineBufferDuration(), 0, mixFormat, nullptr);
  if (FAILED(result)) return result;

  result = audioClient->GetService(__uuidof(IAudioCaptureClient), captureClient.Out());
  if (FAILED(result)) return result;

  ring = new (std::nothrow) BYTE[ringBytes];
  if (ring == nullptr) return E_OUTOFMEMORY;

  dataReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (dataReady == nullptr) return LastErrorResult();

  return result;
}

REFERENCE_TIME AudioCapture::EngineBufferDuration() const {
  return REFERENCE_TIME{kEngineBufferPeriods} * periodMs * kHundredNsPerMs;
}

bool AudioCapture::RefusesMixFormat() const {
  return mixFormat != nullptr && !IsAcceptedMixFormat(*mixFormat);
}

AudioCapture::~AudioCapture() {
  if (audioClient) audioClient->Stop();

  // Whatever Stop said, the capture thread must be gone before the ring, the
  // event and the capture client it uses are.
  stopRequested.store(true);
  if (captureThread != nullptr) {
    WaitForSingleObject(captureThread, INFINITE);
    CloseHandle(captureThread);
    captureThread = nullptr;
  }

  if (mixFormat != nullptr) {
    CoTaskMemFree(mixFormat);
    mixFormat = nullptr;
  }
  if (deviceId != nullptr) {
    CoTaskMemFree(deviceId);
    deviceId = nullptr;
  }
  if (ring != nullptr) {
    delete[] ring;
    ring = nullptr;
  }
  if (dataReady != nullptr) {
    CloseHandle(dataReady);
    dataReady = nullptr;
  }
  // captureClient, then audioClient, are released as the members end.
}
