// The browsers' audio over WebRTC (GStreamer's webrtcbin): each sender's
// audio resampled to 48 kHz and encoded once, in Opus frames of 10 ms,
// whatever the number of browsers that hear it, and each browser a peer of
// its own that is sent every sender on a track of its own, one track for
// each of the slots the page offers. GStreamer's main loop runs on a thread
// of its own; what is handed here never waits on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct WebRtcSettings {
  int slots = 16;  // the senders a browser can hear at once
  int mostBrowsers = 64;
  // The UDP ports the peers use (0, 0: any the system gives).
  int lowestPort = 0;
  int highestPort = 0;
  std::string stunServer;  // "stun://HOST:PORT", or "" (a LAN needs none)
};

class WebRtcPeers {
 public:
  explicit WebRtcPeers(WebRtcSettings settings);
  WebRtcPeers(const WebRtcPeers&) = delete;
  WebRtcPeers& operator=(const WebRtcPeers&) = delete;
  ~WebRtcPeers();

  // Starts GStreamer's thread. False, with `error` said, when GStreamer or
  // an element it needs is missing.
  bool Start(std::string* error);

  // A browser's offer (SDP) answered: `answered` is called once, on
  // GStreamer's thread, with the answer and the new peer's id, or with
  // ok false and what was wrong.
  using Answered =
      std::function<void(bool ok, const std::string& answerOrError, const std::string& id)>;
  void Answer(const std::string& offer, Answered answered);
  // The browser ends its peer; false if there is no such peer.
  bool End(const std::string& id);
  size_t Browsers() const;

  // From the web thread: the audio of the sender in `slot` as it arrives
  // (stereo frames at the stream's rate), and a new sender in the slot.
  void Hand(int slot, const float* samples, size_t frames);
  void Begin(int slot);

  struct Engine;  // webrtc_peers.cpp's own

 private:
  std::unique_ptr<Engine> engine_;
};
