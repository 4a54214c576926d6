#include "orlune/capture/default_device_listener.h"

#include <wchar.h>

#include "orlune/common/last_error.h"

DefaultDeviceListener::~DefaultDeviceListener() {
  if (registered_) enumerator_->UnregisterEndpointNotificationCallback(this);
  if (changed_ != nullptr) CloseHandle(changed_);
}

HRESULT DefaultDeviceListener::Start() {
  changed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (changed_ == nullptr) return LastErrorResult();
  HRESULT result =
      CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                       __uuidof(IMMDeviceEnumerator), enumerator_.Out());
  if (FAILED(result)) return result;
  result = enumerator_->RegisterEndpointNotificationCallback(this);
  registered_ = SUCCEEDED(result);
  return result;
}

bool DefaultDeviceListener::TakeRequest() { return requested_.exchange(false); }

bool DefaultDeviceListener::DefaultIsNot(LPCWSTR capturedId) const {
  if (!enumerator_ || capturedId == nullptr) return false;
  OwningRef<IMMDevice> device;
  if (FAILED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device.OutTyped()))) {
    return false;
  }
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id))) return false;
  const bool other = wcscmp(id, capturedId) != 0;
  CoTaskMemFree(id);
  return other;
}

HRESULT DefaultDeviceListener::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid != __uuidof(IUnknown) && iid != __uuidof(IMMNotificationClient)) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  *object = static_cast<IMMNotificationClient*>(this);
  return S_OK;
}

// Windows tells each role, and sometimes twice for one switch: only the
// console role, the one capture opens, counts, and whether it is another
// device than the captured one is the loop's to find out. Returns at once and
// calls into no device, as the platform asks of this callback.
HRESULT DefaultDeviceListener::OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                      LPCWSTR defaultDeviceId) {
  if (flow == eRender && role == eConsole && defaultDeviceId != nullptr) {
    requested_.store(true);
    SetEvent(changed_);
  }
  return S_OK;
}
