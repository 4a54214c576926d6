// tavrin's notes: one line each on standard error, after its name.
#pragma once

#include <cstdio>
#include <string>

inline void Note(const std::string& message) { fprintf(stderr, "tavrin: %s\n", message.c_str()); }
