// tavrin's command line: what main hands to each part of the program.
#pragma once

#include <string>

#include "tavrin/playback/pulse_player.h"
#include "tavrin/receiving/receiver.h"
#include "tavrin/web/web_listener.h"

struct Options {
  int port = 8265;
  std::string bind = "::";
  ReceiverSettings receiving;
  bool play = false;
  PlaySettings playback;
  bool web = false;
  WebSettings webSettings;  // its key and allow list are filled in by main
  std::string webKeyFile;
};

// The options, or the help and exit status 0, or a note and exit status 2.
Options ParseOptions(int argc, char* argv[]);

// Ends tavrin at start-up: the note on standard error, then `status`.
[[noreturn]] void Fail(int status, const std::string& message);
