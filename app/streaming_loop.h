// The streaming loop: connect, stream, and connect again, for as long as the
// process lives.
#pragma once

#include <cstdint>

struct AudioCapture;

constexpr unsigned kRetryDelayMs = 1000;

// Returns only when streaming cannot go on: capture has stopped, or there was
// no memory for a pass. The result is the process's exit status.
int RunStreamingLoop(const wchar_t* host, int32_t port, AudioCapture& capture);
