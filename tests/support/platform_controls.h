// The tests' controls of the stand-in platform: a log of the platform calls
// the program made, in order, failures injected into chosen calls, and sends
// capped or stalled. Only the tests and benchmarks link them; the shipped
// programs do not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

void StartRecordingCalls();
std::vector<std::string> RecordedCalls();
void ClearRecordedCalls();

// The next `times` calls of `name` (an API name such as "WSAStartup" or
// "IAudioClient::Start"), after `skip` calls that go through, return `result`
// instead of doing their work. A negative `times` means every later call.
void InjectFailure(const std::string& name, int32_t result, int skip = 0, int times = 1);
// The same calls wait `milliseconds` and then do their work, as a call does
// that the system answers slowly.
void DelayCalls(const std::string& name, int milliseconds, int skip = 0, int times = 1);

// Caps the bytes one send takes, to exercise partial sends; 0 lifts the cap.
void LimitSendBytes(int maxBytes);

// The next `count` sends wait `milliseconds` before they take their bytes (or
// fail, when a failure is injected), as a send does while a stalled network
// keeps the socket's buffer full.
void StallSends(int count, int milliseconds);

// Sleep lasts until the next step of a timer ticking every `stepMs` (Windows'
// default timer ticks every 15.625 ms); 0 makes it exact again.
void SleepInTimerSteps(double stepMs);

// The Sleep after the next `skip` lasts `milliseconds`, as one does while the
// whole machine sleeps.
void StallASleep(int skip, int milliseconds);

// Clears the log, every injected failure, the send cap, the stalls and the
// timer steps.
void ResetTestControls();

}  // namespace standin
