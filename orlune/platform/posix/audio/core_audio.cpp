// Core Audio's device enumerator, device, audio client and capture client as
// small reference-counted objects in front of the linked audio engine. They
// check the calling order the way the platform does, so that a program which
// misuses them fails here as it would on Windows.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "audio_engine.h"
#include "../os/observer.h"
#include "core_audio_objects.h"

// The stand-in's own identities: only equality matters here.
const CLSID CLSID_MMDeviceEnumerator = {0x6f2c0a10, 0x0001, 0x4f00, {0x90, 0, 0, 0, 0, 0, 0, 1}};
const IID IID_IMMDeviceEnumerator = {0x6f2c0a10, 0x0002, 0x4f00, {0x90, 0, 0, 0, 0, 0, 0, 2}};
const IID IID_IMMDevice = {0x6f2c0a10, 0x0003, 0x4f00, {0x90, 0, 0, 0, 0, 0, 0, 3}};
const IID IID_IAudioClient = {0x6f2c0a10, 0x0004, 0x4f00, {0x90, 0, 0, 0, 0, 0, 0, 4}};
const IID IID_IAudioCaptureClient = {0x6f2c0a10, 0x0005, 0x4f00, {0x90, 0, 0, 0, 0, 0, 0, 5}};
const IID IID_IMMNotificationClient = {0x6f2c0a10, 0x0006, 0x4f00, {0x90, 0, 0, 0, 0, 0, 0, 6}};
const GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010,
                                       {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010,
                                              {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

namespace {

using standin::AudioEngine;
using standin::RecordCall;

bool Injected(const char* name, HRESULT* result) {
  return standin::TakeInjectedFailure(name, result);
}

// Reference counting and QueryInterface for one interface.
template <typename Interface>
class ComObject : public Interface {
 public:
  ComObject(const char* interfaceName, const IID& iid) : name_(interfaceName), iid_(iid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid != iid_ && iid != IID_IUnknown) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    standin::RecordCallJoined(name_, "::Release");
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  const char* name_;

 private:
  const IID& iid_;
  std::atomic<ULONG> references_{1};
};

// The engine stream shared by an audio client and its capture client.
struct Stream {
  std::unique_ptr<AudioEngine> engine;
  std::mutex mutex;  // Start and Stop come from the main thread, packets from another

  bool Invalidated() {
    std::lock_guard<std::mutex> lock(mutex);
    return engine->Invalidated();
  }
};

class CaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(std::shared_ptr<Stream> stream)
      : ComObject("IAudioCaptureClient", IID_IAudioCaptureClient), stream_(std::move(stream)) {}

  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                      UINT64* devicePosition,
                                      UINT64* counterPosition) override {
    RecordCall("IAudioCaptureClient::GetBuffer");
    HRESULT result = S_OK;
    if (Injected("IAudioCaptureClient::GetBuffer", &result)) return result;
    if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
    if (!standin::ApartmentAlive()) return CO_E_NOTINITIALIZED;
    if (packetHeld_) return AUDCLNT_E_OUT_OF_ORDER;
    if (!unreadKept_) {
      std::lock_guard<std::mutex> lock(stream_->mutex);
      result = stream_->engine->TakePacket(&packet_, &packetFrames_, &packetFlags_,
                                           &packetDevicePosition_, &packetCounterPosition_);
      if (FAILED(result)) return result;
    }
    unreadKept_ = false;
    packetHeld_ = packetFrames_ > 0;
    *data = packet_;
    *frames = packetFrames_;
    *flags = packetFlags_;
    if (devicePosition != nullptr) *devicePosition = packetDevicePosition_;
    if (counterPosition != nullptr) *counterPosition = packetCounterPosition_;
    return packetFrames_ > 0 ? S_OK : AUDCLNT_S_BUFFER_EMPTY;
  }

  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override {
    RecordCall("IAudioCaptureClient::ReleaseBuffer", "%u", framesRead);
    HRESULT result = S_OK;
    if (Injected("IAudioCaptureClient::ReleaseBuffer", &result)) return result;
    if (stream_->Invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (framesRead == 0) {
      // Releasing nothing keeps a packet for the next GetBuffer.
      unreadKept_ = packetHeld_;
      packetHeld_ = false;
      return S_OK;
    }
    if (!packetHeld_) return AUDCLNT_E_OUT_OF_ORDER;
    if (framesRead != packetFrames_) return AUDCLNT_E_INVALID_SIZE;
    packetHeld_ = false;
    std::lock_guard<std::mutex> lock(stream_->mutex);
    stream_->engine->ReleasePacket();
    return S_OK;
  }

 private:
  std::shared_ptr<Stream> stream_;
  BYTE* packet_ = nullptr;
  UINT32 packetFrames_ = 0;
  DWORD packetFlags_ = 0;
  UINT64 packetDevicePosition_ = 0;
  UINT64 packetCounterPosition_ = 0;
  bool packetHeld_ = false;
  bool unreadKept_ = false;
};

bool SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return a.wFormatTag == b.wFormatTag && a.nChannels == b.nChannels &&
         a.nSamplesPerSec == b.nSamplesPerSec && a.wBitsPerSample == b.wBitsPerSample &&
         a.nBlockAlign == b.nBlockAlign;
}

class AudioClient final : public ComObject<IAudioClient> {
 public:
  explicit AudioClient(std::unique_ptr<AudioEngine> engine)
      : ComObject("IAudioClient", IID_IAudioClient), stream_(std::make_shared<Stream>()) {
    stream_->engine = std::move(engine);
  }

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                       REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                       const WAVEFORMATEX* format, LPCGUID) override {
    RecordCall("IAudioClient::Initialize", "%s, 0x%x, %lld, %lld",
               shareMode == AUDCLNT_SHAREMODE_SHARED ? "shared" : "exclusive", streamFlags,
               static_cast<long long>(bufferDuration), static_cast<long long>(periodicity));
    HRESULT result = S_OK;
    if (Injected("IAudioClient::Initialize", &result)) return result;
    if (stream_->Invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (format == nullptr) return E_POINTER;
    if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const WAVEFORMATEXTENSIBLE mix = stream_->engine->MixFormat();
    if (!SameFormat(*format, mix.Format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    std::lock_guard<std::mutex> lock(stream_->mutex);
    result = stream_->engine->Open(bufferDuration);
    if (FAILED(result)) return result;
    initialized_ = true;
    loopback_ = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    RecordCall("IAudioClient::GetMixFormat");
    HRESULT result = S_OK;
    if (Injected("IAudioClient::GetMixFormat", &result)) return result;
    if (stream_->Invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (format == nullptr) return E_POINTER;
    const WAVEFORMATEXTENSIBLE mix = stream_->engine->MixFormat();
    const size_t bytes = sizeof(WAVEFORMATEX) + mix.Format.cbSize;
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
    if (block == nullptr) return E_OUTOFMEMORY;
    memcpy(block, &mix, bytes);
    *format = reinterpret_cast<WAVEFORMATEX*>(block);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override {
    RecordCall("IAudioClient::GetService", "%s",
               iid == IID_IAudioCaptureClient ? "IID_IAudioCaptureClient" : "other");
    HRESULT result = S_OK;
    if (Injected("IAudioClient::GetService", &result)) return result;
    if (stream_->Invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (iid != IID_IAudioCaptureClient) return E_NOINTERFACE;
    // A render device gives packets only to a loopback stream.
    if (!loopback_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    auto* client = new (std::nothrow) CaptureClient(stream_);
    if (client == nullptr) return E_OUTOFMEMORY;
    *service = static_cast<IAudioCaptureClient*>(client);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Start() override {
    RecordCall("IAudioClient::Start");
    HRESULT result = S_OK;
    if (Injected("IAudioClient::Start", &result)) return result;
    if (stream_->Invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (started_) return AUDCLNT_E_NOT_STOPPED;
    std::lock_guard<std::mutex> lock(stream_->mutex);
    result = stream_->engine->Start();
    if (SUCCEEDED(result)) started_ = true;
    return result;
  }

  HRESULT STDMETHODCALLTYPE Stop() override {
    RecordCall("IAudioClient::Stop");
    HRESULT result = S_OK;
    if (Injected("IAudioClient::Stop", &result)) return result;
    if (stream_->Invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!started_) return S_FALSE;
    std::lock_guard<std::mutex> lock(stream_->mutex);
    started_ = false;
    return stream_->engine->Stop();
  }

 private:
  std::shared_ptr<Stream> stream_;
  bool initialized_ = false;
  bool loopback_ = false;
  bool started_ = false;
};

class Device final : public ComObject<IMMDevice> {
 public:
  explicit Device(std::unique_ptr<AudioEngine> engine)
      : ComObject("IMMDevice", IID_IMMDevice), id_(engine->DeviceId()), engine_(std::move(engine)) {}

  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    RecordCall("IMMDevice::GetId");
    HRESULT result = S_OK;
    if (Injected("IMMDevice::GetId", &result)) return result;
    if (id == nullptr) return E_POINTER;
    const size_t bytes = (id_.size() + 1) * sizeof(wchar_t);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*id == nullptr) return E_OUTOFMEMORY;
    memcpy(*id, id_.c_str(), bytes);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, void*, void** object) override {
    RecordCall("IMMDevice::Activate", "%s",
               iid == IID_IAudioClient ? "IID_IAudioClient" : "other");
    HRESULT result = S_OK;
    if (Injected("IMMDevice::Activate", &result)) return result;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IAudioClient) return E_NOINTERFACE;
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    // One audio client per device is all the program asks for.
    if (engine_ == nullptr) return E_FAIL;
    auto* client = new (std::nothrow) AudioClient(std::move(engine_));
    if (client == nullptr) return E_OUTOFMEMORY;
    *object = static_cast<IAudioClient*>(client);
    return S_OK;
  }

 private:
  const std::wstring id_;
  std::unique_ptr<AudioEngine> engine_;
};

// Every notification client registered with any enumerator of the process,
// and the engine's watch that feeds them while there is one. A client hears
// of a new default once per role, as on Windows; while a notification is
// delivered no client is registered or unregistered, so that once
// unregistered a client hears nothing more.
class NotificationClients {
 public:
  static NotificationClients& Instance() {
    static auto* clients = new NotificationClients;  // outlives every thread that may use it
    return *clients;
  }

  HRESULT Register(IMMNotificationClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(client);
    if (watch_ == nullptr) {
      watch_ = standin::WatchDefaultPlaybackDevice(
          [this](const std::wstring& deviceId) { Deliver(deviceId); });
    }
    return S_OK;
  }

  HRESULT Unregister(IMMNotificationClient* client) {
    std::unique_ptr<standin::DefaultDeviceWatch> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = std::find(clients_.begin(), clients_.end(), client);
      if (found == clients_.end()) return E_NOTFOUND;
      clients_.erase(found);
      if (clients_.empty()) ended = std::move(watch_);
    }
    return S_OK;  // the watch ends here, outside the lock its thread may wait for
  }

 private:
  void Deliver(const std::wstring& deviceId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ERole role : {eConsole, eMultimedia}) {
      for (IMMNotificationClient* client : clients_) {
        client->OnDefaultDeviceChanged(eRender, role, deviceId.c_str());
      }
    }
  }

  std::mutex mutex_;
  std::vector<IMMNotificationClient*> clients_;
  std::unique_ptr<standin::DefaultDeviceWatch> watch_;
};

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  DeviceEnumerator() : ComObject("IMMDeviceEnumerator", IID_IMMDeviceEnumerator) {}

  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                    IMMDevice** device) override {
    RecordCall("IMMDeviceEnumerator::GetDefaultAudioEndpoint", "%s, %s",
               flow == eRender ? "eRender" : "other", role == eConsole ? "eConsole" : "other");
    HRESULT result = S_OK;
    if (Injected("IMMDeviceEnumerator::GetDefaultAudioEndpoint", &result)) return result;
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (flow != eRender) return E_NOTFOUND;
    std::unique_ptr<AudioEngine> engine;
    result = standin::OpenDefaultPlaybackEngine(&engine);
    if (FAILED(result)) return result;
    auto* opened = new (std::nothrow) Device(std::move(engine));
    if (opened == nullptr) return E_OUTOFMEMORY;
    *device = opened;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(
      IMMNotificationClient* client) override {
    RecordCall("IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
    HRESULT result = S_OK;
    if (Injected("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", &result)) {
      return result;
    }
    if (client == nullptr) return E_POINTER;
    return NotificationClients::Instance().Register(client);
  }

  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(
      IMMNotificationClient* client) override {
    RecordCall("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback");
    if (client == nullptr) return E_POINTER;
    return NotificationClients::Instance().Unregister(client);
  }
};

}  // namespace

namespace standin {

HRESULT CreateDeviceEnumerator(REFIID iid, void** object) {
  if (iid != IID_IMMDeviceEnumerator && iid != IID_IUnknown) return E_NOINTERFACE;
  auto* enumerator = new (std::nothrow) DeviceEnumerator;
  if (enumerator == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<IMMDeviceEnumerator*>(enumerator);
  return S_OK;
}

}  // namespace standin
