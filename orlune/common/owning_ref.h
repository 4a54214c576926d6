// An owning reference: holds one reference on a platform interface and
// releases it when it ends, if it holds one.
#pragma once

#include "orlune/platform/win32.h"

template <typename Interface>
struct OwningRef {
  Interface* pointer = nullptr;

  OwningRef() = default;
  OwningRef(const OwningRef&) = delete;
  OwningRef& operator=(const OwningRef&) = delete;
  ~OwningRef() {
    if (pointer != nullptr) pointer->Release();
  }

  Interface* operator->() const { return pointer; }
  explicit operator bool() const { return pointer != nullptr; }

  // The out-parameter form the platform's factories write into.
  void** Out() { return reinterpret_cast<void**>(&pointer); }
  Interface** OutTyped() { return &pointer; }
};
