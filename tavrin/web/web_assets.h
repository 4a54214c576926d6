// The page a browser listens in, its scripts and its player, built into
// tavrin from tavrin/web/page/ and player_module.cpp: a LAN may have no
// internet, so the page asks for nothing from anywhere else.
#pragma once

#include <cstddef>

extern const char kWebPage[];            // index.html
extern const char kWebPlayerScript[];    // player.js, the page's own
extern const char kWebStreamScript[];    // stream.js, its worker's: the WebSocket
extern const char kWebWorkletScript[];   // worklet.js, the audio thread's
extern const unsigned char kWebPlayerModule[];  // player.wasm, the worklet's player
extern const size_t kWebPlayerModuleSize;
