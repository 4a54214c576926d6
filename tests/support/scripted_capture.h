// A capture record set up and started against the scripted engine, the way
// start-up builds it, inside the multithreaded apartment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orlune/capture/audio_capture.h"
#include "orlune/platform/posix/engines/scripted_engine.h"
#include "platform_controls.h"

// The scripted engine's defaults, and every test control cleared.
void ResetPlatform();

struct ApartmentMembership {
  ApartmentMembership() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ApartmentMembership() { CoUninitialize(); }
};

struct ScriptedCapture {
  ApartmentMembership apartment;  // outlives the record
  AudioCapture capture;

  explicit ScriptedCapture(uint32_t ringBytes, int32_t periodMs = 20) {
    capture.periodMs = periodMs;
    capture.ringBytes = ringBytes;
    setUp = capture.Initialize();
    if (SUCCEEDED(setUp)) started = capture.audioClient->Start();
  }

  HRESULT setUp = E_FAIL;
  HRESULT started = E_FAIL;
};

// The platform calls of a successful AudioCapture::Initialize, in order.
extern const std::vector<std::string> kSuccessfulSetUpCalls;

// The calls recorded since `from` entries.
std::vector<std::string> CallsSince(size_t from);
// How many recorded calls equal `call`.
int CountCalls(const std::vector<std::string>& calls, const std::string& call);
// The position of the first call equal to `call` at or after `from`, or -1.
int IndexOfCall(const std::vector<std::string>& calls, const std::string& call, size_t from = 0);
