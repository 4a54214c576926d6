// tavrin's live playback. Each sender's feed plays into the local sound
// server (PulseAudio, or PipeWire's PulseAudio server) as a playback stream
// of its own, named after the sender's address, so that the server mixes the
// senders and each has a volume of its own. It runs on a thread of its own,
// libpulse's threaded main loop, on the sound server's schedule: the server
// asks for audio as its stream needs it. Each stream is held at the latency
// target by its playout (playout.h): this side only moves what that renders
// to the server and tells it what the server holds.
//
// When there is no sound server, or it goes away, receiving goes on: the
// player says so once, tries again once a second, and plays again when the
// server is back. What each feed holds meanwhile is bounded.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/playback/play_settings.h"
#include "tavrin/playback/playback_feed.h"

class Player {
 public:
  explicit Player(PlaySettings settings);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player();

  // Starts the playback thread, which reaches the sound server when it can.
  // False when the thread could not start.
  bool Start();

  // Where the polling thread hands each sender's audio.
  PlaybackFeeds& feeds() { return feeds_; }

 private:
  struct Stream;

  void Wake();
  void Connect();
  void RetryLater();
  void ServerAway();
  void StreamEveryFeed();
  void StreamFailed(Stream& stream);
  void Tidy();
  void EndStreams();
  void EndContext();
  static void ContextStateChanged(pa_context* context, void* self);

  const PlaySettings settings_;
  PlaybackFeeds feeds_;
  int wakeFd_ = -1;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_io_event* wake_ = nullptr;
  pa_time_event* tidy_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
  // Only on the playback thread, or before it runs.
  bool retryPending_ = false;
  bool awaySaid_ = false;
  bool everPlayed_ = false;
  bool streamFailureSaid_ = false;
};
