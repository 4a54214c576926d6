// What a player is asked to play at: the settings every player of tavrin's
// shares, the sound server's and a browser's.
#pragma once

#include <string>

#include "tavrin/playback/latency_target.h"

struct PlaySettings {
  std::string sink;  // "" for the server's default sink
  // The latency target: from latencyMs up as the link needs, or latencyMs
  // always.
  bool followLink = true;
  int latencyMs = 30;
};

// The target the settings ask for, for an output that holds
// `outputSeconds` of the stream: fixed, or following the link from the
// latency given up.
LatencyTarget TargetOf(const PlaySettings& settings, double outputSeconds);
