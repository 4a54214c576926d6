/*
 * Puts the scripted platform back to its defaults and searches its call log. Calls are matched by
 * their whole text, arguments included, so a call with one other argument counts as a different
 * call.
 */
#include "scripted_capture.h"

#include <algorithm>

const std::vector<std::string> kSuccessfulSetUpCalls = {
    "CoCreateInstance",
    "IMMDeviceEnumerator::GetDefaultAudioEndpoint(eRender, eConsole)",
    "IMMDeviceEnumerator::Release",
    "IMMDevice::GetId",
    "IMMDevice::Activate(IID_IAudioClient)",
    "IAudioClient::GetMixFormat",
    "IAudioClient::Initialize(shared, 0x20000, 2000000, 0)",
    "IAudioClient::GetService(IID_IAudioCaptureClient)",
    "CreateEventW(auto-reset)",
    "IMMDevice::Release",
};

void ResetPlatform() {
  standin::scripted::Reset();
  standin::ResetTestControls();
}

std::vector<std::string> CallsSince(size_t from) {
  std::vector<std::string> calls = standin::RecordedCalls();
  // A `from` beyond the log is cut to its size and gives an empty list; with 10 entries, 8 leaves
  // the last two. Positions in the result count from its own start.
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(std::min(from, calls.size())));
  return calls;
}

int CountCalls(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

int IndexOfCall(const std::vector<std::string>& calls, const std::string& call, size_t from) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i] == call) return static_cast<int>(i);
  }
  return -1;
}
