// tavrin's listener for browsers: it serves the page (web_assets.h), with
// the player it plays by (browser_player.h, run in the browser), and to each
// browser that shows the key a WebSocket with the settings to play at and
// the stream of each sender it chose to hear, forwarded as it arrives. It
// runs on a thread of its own and never holds up receiving, recording, the
// sound server's player or another browser: what a browser does not read is
// dropped, the oldest first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavrin/playback/playback_feed.h"
#include "tavrin/playback/play_settings.h"
#include "tavrin/receiving/sender_checks.h"

struct WebSettings {
  std::string bind = "::";
  int port = 8266;
  std::string key;  // what a browser must show
  AllowList allowed;
  PlaySettings playback;  // the latency policy's settings
};

class WebListener {
 public:
  explicit WebListener(WebSettings settings);
  WebListener(const WebListener&) = delete;
  WebListener& operator=(const WebListener&) = delete;
  ~WebListener();

  // Listens and starts the web thread. False, with `error` said, when it
  // cannot listen.
  bool Start(std::string* error);
  // Where the receiving loop hands every sender's audio for the browsers.
  PlaybackFeeds& feeds();
  // The page's address for each address it can be reached at.
  std::vector<std::string> Urls() const;

  // The web thread's state (web_listener.cpp's own).
  struct Server;

 private:
  std::unique_ptr<Server> server_;
};
