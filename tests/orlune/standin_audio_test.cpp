// The stand-in's Core Audio clients hold the program to Windows' rules, so
// that a program breaking them fails here as it would there.
#include <gtest/gtest.h>

#include <functional>

#include "counting_pattern.h"
#include "scripted_capture.h"

namespace {

class StandInAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    scripted_ = std::make_unique<ScriptedCapture>(8 * kFrameBytes);
    ASSERT_EQ(scripted_->setUp, S_OK);
    ASSERT_EQ(scripted_->started, S_OK);
  }

  IAudioClient* client() { return scripted_->capture.audioClient.pointer; }
  IAudioCaptureClient* captureClient() { return scripted_->capture.captureClient.pointer; }

  std::unique_ptr<ScriptedCapture> scripted_;
};

TEST_F(StandInAudio, ReleaseBufferFollowsThePacketItGivesBack) {
  EXPECT_EQ(captureClient()->ReleaseBuffer(1), AUDCLNT_E_OUT_OF_ORDER) << "no packet held";

  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  ASSERT_EQ(captureClient()->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
            AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(captureClient()->ReleaseBuffer(0), S_OK) << "releasing nothing after an empty buffer";

  standin::scripted::QueuePacket(CountingBytes(0, 2 * kFrameBytes));
  ASSERT_EQ(captureClient()->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(captureClient()->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
            AUDCLNT_E_OUT_OF_ORDER)
      << "a second packet before the first is released";
  EXPECT_EQ(captureClient()->ReleaseBuffer(1), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(captureClient()->ReleaseBuffer(2), S_OK);
  EXPECT_EQ(captureClient()->ReleaseBuffer(2), AUDCLNT_E_OUT_OF_ORDER) << "released twice";
}

// A device that has gone fails every call of both clients, Stop included.
TEST_F(StandInAudio, AnInvalidatedDeviceFailsEveryCall) {
  standin::scripted::InvalidateDeviceAfter(0);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  WAVEFORMATEX* format = nullptr;
  void* service = nullptr;
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
      {"GetBuffer", [&] { return captureClient()->GetBuffer(&data, &frames, &flags, nullptr, nullptr); }},
      {"ReleaseBuffer", [&] { return captureClient()->ReleaseBuffer(0); }},
      {"Stop", [&] { return client()->Stop(); }},
      {"Start", [&] { return client()->Start(); }},
      {"GetMixFormat", [&] { return client()->GetMixFormat(&format); }},
      {"GetService", [&] { return client()->GetService(IID_IAudioCaptureClient, &service); }},
      {"Initialize", [&] {
         return client()->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                     scripted_->capture.mixFormat, nullptr);
       }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), AUDCLNT_E_DEVICE_INVALIDATED) << name;
}

}  // namespace
