// _wtoi: base-10 reading of a wide text with the C runtime's rules.
#include "crt.h"

#include <climits>
#include <cwctype>

namespace {

// The zeros of the decimal digit sets the Windows C runtime reads as digits:
// ASCII, Arabic-Indic, Extended Arabic-Indic, Devanagari, Bengali, Gurmukhi,
// Gujarati, Oriya, Telugu, Kannada, Malayalam, Thai, Lao, Tibetan, Myanmar,
// Khmer, Mongolian and the fullwidth forms.
constexpr wchar_t kDigitZeros[] = {0x0030, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66,
                                   0x0AE6, 0x0B66, 0x0C66, 0x0CE6, 0x0D66, 0x0E50,
                                   0x0ED0, 0x0F20, 0x1040, 0x17E0, 0x1810, 0xFF10};

// The digit's value, or -1 for a character that is none.
int DigitValue(wchar_t character) {
  for (const wchar_t zero : kDigitZeros) {
    if (character >= zero && character <= zero + 9) return character - zero;
  }
  return -1;
}

}  // namespace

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
  for (int digit; (digit = DigitValue(*text)) >= 0; ++text) {
    magnitude = magnitude * 10 + digit;
    if (magnitude > limit) magnitude = limit;
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}
