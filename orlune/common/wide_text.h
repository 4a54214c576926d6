// Owned copies of wide-character texts, without exceptions: a copy that
// cannot be allocated is null.
#pragma once

#include <cwchar>
#include <new>

inline wchar_t* CopyWideText(const wchar_t* text) {
  const size_t length = wcslen(text);
  wchar_t* copy = new (std::nothrow) wchar_t[length + 1];
  if (copy != nullptr) wmemcpy(copy, text, length + 1);
  return copy;
}

inline void FreeWideText(wchar_t* text) { delete[] text; }
