// Added latency: from a packet becoming available to the capture client (the
// scripted engine, time-stamped as it is queued, one 10 ms packet every 10 ms)
// to its first byte read by a receiver on loopback, through the real capture
// thread, ring and pump. Prints figures; asserts nothing.
//   orlune_latency_bench [PACKETS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "counting_pattern.h"
#include "orlune/app/capture_start.h"
#include "loopback_listener.h"
#include "orlune/net/server_connection.h"
#include "orlune/platform/posix/engines/scripted_engine.h"
#include "platform_controls.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr UINT32 kPacketFrames = 441;  // 10 ms
constexpr uint32_t kPacketWords = kPacketFrames * 2;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The receiver's side: the arrival time of each packet's first byte, told by
// the counting pattern's word at that place.
void Receive(LoopbackListener& listener, size_t packets, std::vector<Clock::time_point>& arrived) {
  std::vector<uint8_t> buffer(1 << 16);
  size_t seen = 0;
  std::vector<uint8_t> word;
  while (seen < packets) {
    const size_t n = listener.ReadSome(buffer.data(), buffer.size(), 5000);
    if (n == 0) return;
    const auto now = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      word.push_back(buffer[i]);
      if (word.size() < 4) continue;
      const uint32_t value = WordAt(word, 0);
      word.clear();
      // The packet's first byte came with this read, or an earlier one.
      const size_t packet = value / kPacketWords;
      if (value % kPacketWords == 0 && packet < arrived.size()) {
        arrived[packet] = now;
        ++seen;
      }
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const size_t packets = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 2000;
  standin::scripted::Reset();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  LoopbackListener listener("::1");
  std::vector<Clock::time_point> queued(packets);
  std::vector<Clock::time_point> arrived(packets);
  {
    AudioCapture capture;
    if (StartCapture(capture).step != CaptureFailure::Step::kNone) return 1;
    ServerConnection connection(L"::1", listener.port());
    if (FAILED(connection.Connect()) || !listener.Accept(5000)) return 1;
    std::thread pump([&] { capture.StreamTo(connection); });
    std::thread receiver([&] { Receive(listener, packets, arrived); });
    // Let the pump start at the ring's current end before the first packet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto start = Clock::now();
    for (size_t k = 0; k < packets; ++k) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * k));
      queued[k] = Clock::now();
      standin::scripted::QueuePacket(
          CountingBytes(static_cast<uint32_t>(k * kPacketWords),
                                           kPacketFrames * 8));
    }
    receiver.join();
    // End capture; the pump then returns.
    standin::InjectFailure("IAudioCaptureClient::GetBuffer", AUDCLNT_E_DEVICE_INVALIDATED);
    pump.join();
  }

  std::vector<double> latencies;
  std::vector<double> firstHalf;
  std::vector<double> secondHalf;
  for (size_t k = 0; k < packets; ++k) {
    if (arrived[k] == Clock::time_point{}) continue;
    const double ms = Milliseconds(arrived[k] - queued[k]);
    latencies.push_back(ms);
    (k < packets / 2 ? firstHalf : secondHalf).push_back(ms);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return 1;
  printf("packets %zu received %zu p50 %.2f p99 %.2f max %.2f ms; median of the first half %.2f, "
         "of the second half %.2f ms\n",
         packets, latencies.size(), latencies[latencies.size() / 2],
         latencies[latencies.size() * 99 / 100], latencies.back(), median(firstHalf),
         median(secondHalf));
  CoUninitialize();
  return 0;
}
