// What the stand-in's Core Audio objects ask of the audio engine behind them.
// Exactly one engine is linked into a program: the scripted one into the
// tests, a real one into the shipped orlune.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core_audio.h"

namespace standin {

// Core Audio's unit of time, in buffer durations and packet stamps alike.
constexpr REFERENCE_TIME kHundredNsPerSecond = 10000000;

// One capture stream of what the default playback device plays. Its calls
// come one at a time: the audio client and the capture client in front of it
// share one lock, though they are called from the main thread and the capture
// thread.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // The device's endpoint id: the device this engine stays on.
  virtual std::wstring DeviceId() = 0;
  // The engine's mix format, in the extensible form or the plain one.
  virtual WAVEFORMATEXTENSIBLE MixFormat() = 0;
  virtual HRESULT Open(REFERENCE_TIME bufferDuration) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // Never blocks: the next packet, or AUDCLNT_S_BUFFER_EMPTY with 0 frames.
  // A packet's first frame is `devicePosition` frames into the stream and was
  // recorded at `counterPosition` on the performance counter, in 100 ns
  // units; a packet without a time of its own is flagged
  // AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR.
  virtual HRESULT TakePacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                             UINT64* counterPosition) = 0;
  // Gives back the packet that TakePacket handed over.
  virtual void ReleasePacket() = 0;
  // True once the device has gone (unplugged, its sound server ended): every
  // call of its audio client and capture client then fails with
  // AUDCLNT_E_DEVICE_INVALIDATED, as on Windows. TakePacket reports it too.
  virtual bool Invalidated() = 0;
};

// The engine of the default playback device, or a failure such as E_NOTFOUND
// when there is none.
HRESULT OpenDefaultPlaybackEngine(std::unique_ptr<AudioEngine>* engine);

// Hears of the user's choice of another default playback device, on a thread
// of the engine's own, for as long as it exists.
class DefaultDeviceWatch {
 public:
  virtual ~DefaultDeviceWatch() = default;
};
using DefaultDeviceChanged = std::function<void(const std::wstring& deviceId)>;
// Null when the engine cannot watch (its sound server is away, say).
std::unique_ptr<DefaultDeviceWatch> WatchDefaultPlaybackDevice(DefaultDeviceChanged changed);

}  // namespace standin
