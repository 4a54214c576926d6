// The process's exit statuses.
#pragma once

constexpr int kUsageExitStatus = -1;
// Capture could not be set up or started (or memory ran out): reported on the
// console, not through the status.
constexpr int kCaptureFailedExitStatus = 0;
