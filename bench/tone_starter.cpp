// Starts and stops a 1 kHz tone on the default sink as a client that stays
// connected, so that a tone's start is timed from the request itself and not
// from a command's start-up. Reads lines from standard input:
//   start   loads module-sine; prints "started T" (CLOCK_MONOTONIC, ns) as the
//           request goes out, once the server has answered, or "failed"
//   stop    unloads it; prints "stopped"
// Prints figures for the benchmark; asserts nothing.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Client {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "orlune tone starter");

  template <typename Done>
  bool RunUntil(const Done& done) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
    return true;
  }

  bool Finish(pa_operation* operation) {
    if (operation == nullptr) return false;
    const bool done =
        RunUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    pa_operation_unref(operation);
    return done;
  }
};

}  // namespace

int main() {
  Client client;
  if (pa_context_connect(client.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      !client.RunUntil([&] { return pa_context_get_state(client.context) == PA_CONTEXT_READY; })) {
    fprintf(stderr, "tone_starter: no sound server\n");
    return 1;
  }
  uint32_t module = PA_INVALID_INDEX;
  const auto noteIndex = [](pa_context*, uint32_t index, void* where) {
    *static_cast<uint32_t*>(where) = index;
  };
  const auto ignore = [](pa_context*, int, void*) {};
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "start") {
      const int64_t sent = MonotonicNs();
      module = PA_INVALID_INDEX;
      client.Finish(pa_context_load_module(client.context, "module-sine",
                                           "sink=@DEFAULT_SINK@ frequency=1000", noteIndex,
                                           &module));
      if (module == PA_INVALID_INDEX) {
        printf("failed\n");
      } else {
        printf("started %lld\n", static_cast<long long>(sent));
      }
    } else if (line == "stop") {
      if (module != PA_INVALID_INDEX) {
        client.Finish(pa_context_unload_module(client.context, module, ignore, nullptr));
      }
      module = PA_INVALID_INDEX;
      printf("stopped\n");
    }
    fflush(stdout);
  }
  pa_context_disconnect(client.context);
  pa_context_unref(client.context);
  pa_mainloop_free(client.loop);
  return 0;
}
