// The COM library: GUIDs, IUnknown, the apartment and the task allocator.
#pragma once

#include "../os/windows_types.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCGUID = const GUID*;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

extern const IID IID_IUnknown;

// __uuidof(T): the interface or class id of a type the program names, as the
// Windows compilers give it. Each id is declared once, with its type.
namespace standin {
template <typename T>
struct UuidOf;
}  // namespace standin
#define STANDIN_DECLARE_UUID(type, id)        \
  template <>                                 \
  struct standin::UuidOf<type> {              \
    static const GUID& Get() { return id; }   \
  };
#define __uuidof(type) (::standin::UuidOf<type>::Get())

STANDIN_DECLARE_UUID(IUnknown, IID_IUnknown)

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
};

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_ALL = 0x17,
};

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object);
LPVOID CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(LPVOID block);
