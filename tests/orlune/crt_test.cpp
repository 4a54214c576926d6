// _wtoi, the port text's reading, with the C runtime's rules.
#include <gtest/gtest.h>

#include "orlune/platform/win32.h"

namespace {

struct Reading {
  const wchar_t* text;
  int value;
};

TEST(PortTextReading, FollowsTheRuntimesRules) {
  const Reading readings[] = {
      {L"8265", 8265},        {L"+8265", 8265},       {L" \t8265", 8265},
      {L"8265abc", 8265},     {L"010", 10},           {L"-5", -5},
      {L"65536", 65536},      {L"0", 0},              {L"", 0},
      {L"abc", 0},            {L"0x2049", 0},         {L"+-5", 0},
      {L"- 5", 0},            {L"2147483647", 2147483647},
      {L"2147483648", 2147483647},                    {L"99999999999999999999", 2147483647},
      {L"-2147483648", -2147483647 - 1},              {L"-99999999999", -2147483647 - 1},
      // Other scripts' decimal digits: Arabic-Indic, fullwidth, Devanagari.
      {L"\u0663", 3},         {L"\uFF13\uFF10", 30},  {L"8\u0968\u0966", 820},
      {L"\uFF0D5", 0},        {L"\u00B2", 0},
  };
  for (const Reading& reading : readings) {
    EXPECT_EQ(_wtoi(reading.text), reading.value) << "text \"" << testing::PrintToString(std::wstring(reading.text)) << "\"";
  }
}

}  // namespace
