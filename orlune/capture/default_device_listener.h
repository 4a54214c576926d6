// Follows the user's choice of default playback device. A loopback stream
// stays on the device it was opened on, so when the user picks another output
// (headphones plugged in, a speaker chosen in the Sound settings) the capture
// must be built again on the new default. The platform tells the listener on
// a thread of its own; the listener only raises a request and wakes the pump,
// and the streaming loop decides and moves.
#pragma once

#include <atomic>

#include "orlune/common/owning_ref.h"
#include "orlune/platform/win32.h"

class DefaultDeviceListener final : public IMMNotificationClient {
 public:
  DefaultDeviceListener() = default;
  DefaultDeviceListener(const DefaultDeviceListener&) = delete;
  DefaultDeviceListener& operator=(const DefaultDeviceListener&) = delete;
  ~DefaultDeviceListener();

  // Registers with a device enumerator that lives as long as the listener.
  // When that fails, the program captures the device it opened.
  HRESULT Start();

  // Signalled with every request: what the pump waits on beside its audio.
  HANDLE changed() const { return changed_; }
  // Whether the default has changed since the last call.
  bool TakeRequest();
  // Whether the default playback device is another than `capturedId`. False
  // when there is none: then the captured device has gone too, and capture
  // fails and is rebuilt as for any lost device.
  bool DefaultIsNot(LPCWSTR capturedId) const;

  // The listener lives as long as the program: no reference is counted.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                   LPCWSTR defaultDeviceId) override;
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }

 private:
  OwningRef<IMMDeviceEnumerator> enumerator_;
  HANDLE changed_ = nullptr;
  bool registered_ = false;
  std::atomic<bool> requested_{false};
};
