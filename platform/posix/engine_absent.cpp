// The engine of a machine without a playback device: the default endpoint is
// not found, as Windows reports it.
#include "audio_engine.h"

namespace standin {

HRESULT OpenDefaultPlaybackEngine(std::unique_ptr<AudioEngine>*) { return E_NOTFOUND; }

}  // namespace standin
