// The stand-in's test controls: a log of the platform calls the program made,
// in order, and failures injected into chosen calls. Both are off unless a
// test switches them on, so the shipped program pays one atomic load a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

void StartRecordingCalls();
std::vector<std::string> RecordedCalls();
void ClearRecordedCalls();

// Appends "name" or "name(details)" to the log when recording; the details are
// formatted printf-style only then.
void RecordCall(const char* name);
void RecordCall(const char* name, const char* detailsFormat, ...)
    __attribute__((format(printf, 2, 3)));

// The next `times` calls of `name` (an API name such as "WSAStartup" or
// "IAudioClient::Start"), after `skip` calls that go through, return `result`
// instead of doing their work. A negative `times` means every later call.
void InjectFailure(const std::string& name, int32_t result, int skip = 0, int times = 1);
// True when the call `name` must fail now; `result` receives the failure.
bool TakeInjectedFailure(const char* name, int32_t* result);

// Caps the bytes one send takes, to exercise partial sends; 0 lifts the cap.
void LimitSendBytes(int maxBytes);
int SendByteLimit();

// The next `count` sends return only `milliseconds` after their bytes have
// gone, as over a network that stalls: the sender falls behind.
void StallAfterSends(int count, int milliseconds);
// How long the current send must stall: 0 when it need not.
int TakeSendStall();

// Clears the log, every injected failure and the send cap.
void ResetTestControls();

}  // namespace standin
