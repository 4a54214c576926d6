// tavrin's listener for browsers: it serves the page (web_assets.h) and, to
// each browser that shows the key, a WebSocket of the senders there are and
// a WebRTC peer (webrtc_peers.h) that plays each sender on a track of its
// own, answering the page's offer as WHEP has it. It runs on a thread of its
// own and never holds up receiving, recording, the sound server's player or
// another browser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavrin/playback/playback_feed.h"
#include "tavrin/receiving/sender_checks.h"
#include "tavrin/web/webrtc_peers.h"

struct WebSettings {
  std::string bind = "::";
  int port = 8266;
  std::string key;  // what a browser must show
  AllowList allowed;
  WebRtcSettings webrtc;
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
