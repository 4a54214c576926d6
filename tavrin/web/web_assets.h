// The page a browser listens in and its script, built into tavrin from
// tavrin/web/page/: a LAN may have no internet, so the page asks for
// nothing from anywhere else.
#pragma once

extern const char kWebPage[];          // index.html
extern const char kWebPlayerScript[];  // player.js, the page's own
