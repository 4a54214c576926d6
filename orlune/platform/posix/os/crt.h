// The C runtime's Windows-only functions that the program uses.
#pragma once

int _wtoi(const wchar_t* text);
