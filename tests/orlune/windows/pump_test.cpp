// The capture thread and the pump on the real platform: a capture client of
// the test's own hands out a counting pattern, and the stream is checked at
// the receiving end of a real Winsock connection.
#include <gtest/gtest.h>

#include <thread>

#include "orlune/capture/audio_capture.h"
#include "counting_pattern.h"
#include "orlune/net/server_connection.h"
#include "winsock_listener.h"

namespace {

// Hands out `packets` packets of `frames` frames of counting words, one a
// pass as an engine with one packet a period (an empty buffer after each),
// then fails as a device that went away.
class CountingCaptureClient : public IAudioCaptureClient {
 public:
  CountingCaptureClient(UINT32 frames, int packets) : frames_(frames), packetsLeft_(packets) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }

  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*,
                                      UINT64*) override {
    if (packetsLeft_ == 0) return AUDCLNT_E_DEVICE_INVALIDATED;
    *flags = AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;  // packets with no time of their own
    if (emptyNext_) {
      emptyNext_ = false;
      *data = nullptr;
      *frames = 0;
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    emptyNext_ = true;
    --packetsLeft_;
    packet_ = CountingBytes(nextWord_, frames_ * kFrameBytes);
    nextWord_ += frames_ * 2;
    *data = packet_.data();
    *frames = frames_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    *frames = frames_;
    return S_OK;
  }

  uint32_t wordsHandedOut() const { return nextWord_; }

 private:
  const UINT32 frames_;
  int packetsLeft_;
  bool emptyNext_ = false;
  uint32_t nextWord_ = 0;
  ULONG references_ = 1;
  std::vector<BYTE> packet_;
};

TEST(WindowsPump, StreamsEveryCapturedByteInOrderAcrossTheRingsEnd) {
  // Packets that do not divide the ring, and enough of them to wrap it
  // more than once. The ring holds some 585 passes: a pump that stands
  // still as long as this machine's processors do now and then (10-30 ms,
  // a pass a millisecond or two) is not lapped, and skips nothing.
  constexpr UINT32 kRingFrames = 4099;
  CountingCaptureClient client(7, 1000);
  WinsockListener listener;
  std::vector<uint8_t> received;
  std::thread receiver;
  {
    ServerConnection connection(L"::1", listener.port());
    ASSERT_EQ(connection.Connect(), S_OK);
    ASSERT_TRUE(listener.Accept());
    receiver = std::thread([&] { received = listener.ReadToEnd(); });

    AudioCapture capture;
    capture.periodMs = 2;
    capture.ringBytes = kRingFrames * kFrameBytes;
    capture.ring = new BYTE[capture.ringBytes];
    capture.dataReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    client.AddRef();
    capture.captureClient.pointer = &client;

    HRESULT pumped = S_OK;
    std::thread pump([&] { pumped = capture.StreamTo(connection); });
    capture.captureThread =
        CreateThread(nullptr, 0, AudioCapture::ThreadProc, &capture, 0, nullptr);
    pump.join();
    EXPECT_EQ(pumped, kCaptureEnded);
    EXPECT_EQ(capture.captureResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
  }  // the record is torn down, then the connection closed: the receiver sees the end
  receiver.join();

  // The pump may start after the first packets: the stream is the pattern
  // from some frame on, to the last word.
  ASSERT_GT(received.size(), 0u);
  ASSERT_EQ(received.size() % kFrameBytes, 0u);
  const uint32_t words = static_cast<uint32_t>(received.size() / 4);
  const uint32_t first = client.wordsHandedOut() - words;
  EXPECT_EQ(CheckCountingStream(received), "");
  EXPECT_EQ(WordAt(received, 0), first);
}

}  // namespace
