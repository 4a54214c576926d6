// What the stand-in's Core Audio objects ask of the audio engine behind them.
// Exactly one engine is linked into a program: the scripted one into the
// tests, a real one into the shipped orlune.
#pragma once

#include <cstdint>
#include <memory>

#include "core_audio.h"

namespace standin {

// One capture stream of what the default playback device plays.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // The engine's mix format, in the extensible form or the plain one.
  virtual WAVEFORMATEXTENSIBLE MixFormat() = 0;
  virtual HRESULT Open(REFERENCE_TIME bufferDuration) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // Never blocks: the next packet, or AUDCLNT_S_BUFFER_EMPTY with 0 frames.
  virtual HRESULT TakePacket(BYTE** data, UINT32* frames, DWORD* flags) = 0;
  // Gives back the packet that TakePacket handed over.
  virtual void ReleasePacket() = 0;
};

// The engine of the default playback device, or a failure such as E_NOTFOUND
// when there is none.
HRESULT OpenDefaultPlaybackEngine(std::unique_ptr<AudioEngine>* engine);

}  // namespace standin
