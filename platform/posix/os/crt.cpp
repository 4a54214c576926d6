// _wtoi: base-10 reading of a wide text with the C runtime's rules.
#include "crt.h"

#include <climits>
#include <cwctype>

int _wtoi(const wchar_t* text) {
  while (iswspace(static_cast<wint_t>(*text))) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') {
    negative = *text == L'-';
    ++text;
  }
  // Accumulate the magnitude, clamping once it leaves the 32-bit range.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long magnitude = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    magnitude = magnitude * 10 + (*text - L'0');
    if (magnitude > limit) magnitude = limit;
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}
