// The COM library: the process's multithreaded apartment, object creation for
// the one class the program asks for, and the task allocator.
#include <atomic>
#include <cstdlib>

#include "../os/observer.h"
#include "core_audio.h"
#include "core_audio_objects.h"

namespace {

std::atomic<int> apartmentMembers{0};
thread_local int joinCount = 0;

}  // namespace

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace standin {
bool ApartmentAlive() { return apartmentMembers.load() > 0; }
}  // namespace standin

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  standin::RecordCall("CoInitializeEx", "%s",
                      coInit == COINIT_MULTITHREADED ? "COINIT_MULTITHREADED" : "other");
  if (coInit != COINIT_MULTITHREADED) return RPC_E_CHANGED_MODE;
  if (joinCount++ > 0) return S_FALSE;
  apartmentMembers.fetch_add(1);
  return S_OK;
}

void CoUninitialize() {
  standin::RecordCall("CoUninitialize");
  if (joinCount > 0 && --joinCount == 0) apartmentMembers.fetch_sub(1);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object) {
  standin::RecordCall("CoCreateInstance");
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  int32_t injected = 0;
  if (standin::TakeInjectedFailure("CoCreateInstance", &injected)) return injected;
  if (joinCount == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (clsid != CLSID_MMDeviceEnumerator || (context & CLSCTX_INPROC_SERVER) == 0) {
    return REGDB_E_CLASSNOTREG;
  }
  return standin::CreateDeviceEnumerator(iid, object);
}

LPVOID CoTaskMemAlloc(size_t bytes) { return malloc(bytes); }

void CoTaskMemFree(LPVOID block) {
  standin::RecordCall("CoTaskMemFree");
  free(block);
}
