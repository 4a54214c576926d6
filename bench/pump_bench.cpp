// Pump throughput: the ring and pump fed as fast as the scripted writer can
// write, to a reader on loopback that drains at full speed, against a plain
// send loop of the ring's size on the same kind of socket: the limit for this
// design. Google Benchmark prints bytes per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "orlune/capture/audio_capture.h"
#include "loopback_listener.h"
#include "orlune/net/server_connection.h"
#include "orlune/platform/posix/engines/scripted_engine.h"
#include "platform_controls.h"

namespace {

constexpr uint64_t kBytesPerIteration = 64ull << 20;
constexpr UINT32 kWriterPacketFrames = 4096;

// A connection to a loopback listener whose reader counts what arrives.
class DrainedConnection {
 public:
  DrainedConnection() : listener_("::1") {
    connection_.emplace(L"::1", listener_.port());
    if (FAILED(connection_->Connect()) || !listener_.Accept(5000)) abort();
    reader_ = std::thread([this] {
      std::vector<uint8_t> buffer(1 << 20);
      size_t n;
      while ((n = listener_.ReadSome(buffer.data(), buffer.size(), 2000)) > 0) received_ += n;
    });
  }
  ~DrainedConnection() { reader_.join(); }

  const ServerConnection& connection() const { return *connection_; }
  // Closes the connection: the reader then sees its end.
  void Close() { connection_.reset(); }

  void WaitFor(uint64_t bytes) {
    const uint64_t target = received_.load() + bytes;
    while (received_.load() < target) std::this_thread::yield();
  }

 private:
  LoopbackListener listener_;
  std::optional<ServerConnection> connection_;
  std::atomic<uint64_t> received_{0};
  std::thread reader_;
};

void PumpThroughput(benchmark::State& state) {
  standin::scripted::Reset();
  standin::scripted::ProduceCountingPattern(kWriterPacketFrames, 0);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    auto drained = std::make_unique<DrainedConnection>();
    AudioCapture capture;
    capture.periodMs = 0;  // no sleep between passes: the writer as fast as it goes
    capture.ringBytes = 705600;
    if (FAILED(capture.Initialize())) abort();
    capture.captureThread =
        CreateThread(nullptr, 0, AudioCapture::ThreadProc, &capture, 0, nullptr);
    capture.audioClient->Start();
    std::thread pump([&] { capture.StreamTo(drained->connection()); });

    for (auto _ : state) drained->WaitFor(kBytesPerIteration);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));

    standin::InjectFailure("IAudioCaptureClient::GetBuffer", AUDCLNT_E_DEVICE_INVALIDATED);
    pump.join();
    drained->Close();
    drained.reset();
  }
  CoUninitialize();
}

void PlainSendLoop(benchmark::State& state) {
  WSADATA data;
  WSAStartup(0x0202, &data);
  auto drained = std::make_unique<DrainedConnection>();
  std::vector<char> buffer(705600, 1);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) {
      if (send(drained->connection().socket, buffer.data(), static_cast<int>(buffer.size()), 0) ==
          SOCKET_ERROR) {
        return;
      }
    }
  });
  for (auto _ : state) drained->WaitFor(kBytesPerIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
  done.store(true);
  sender.join();
  drained->Close();
  drained.reset();
}

}  // namespace

BENCHMARK(PumpThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PlainSendLoop)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
