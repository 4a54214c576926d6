// tavrin, the reference receiver, run as a process on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "counting_pattern.h"
#include "loopback_listener.h"
#include "child_process.h"
#include "engines/scripted_engine.h"

namespace {

// A file that cannot be opened reads as an empty vector, so a missing capture shows up as a failed
// size or content comparison.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Copies four bytes out and hands them to WordAt at index 0. There is no bounds check, so the
// caller must know that `at + 4` lies within the vector.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  return WordAt(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                     bytes.begin() + static_cast<long>(at) + 4), 0);
}

uint16_t Le16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Keeps all four characters, including the trailing space of a tag such as "fmt ".
std::string Tag(const std::vector<uint8_t>& bytes, size_t at) {
  return std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
}

// Sends `bytes` over a new connection to ::1 `port` and closes it.
void SendStream(int port, const std::vector<uint8_t>& bytes);

class Tavrin : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/tavrin-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why the template is a writable array
    // rather than a pointer to a literal.
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override { system(("rm -rf " + folder_).c_str()); }

  // Sets port_ for the later SendStream calls and returns only after the listening line has
  // appeared or five seconds have passed, so a test does not connect too early.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> options) {
    port_ = UnusedLoopbackPort();
    std::vector<std::string> command = {TAVRIN_PATH, "--bind", "::1", "--port",
                                        std::to_string(port_)};
    command.insert(command.end(), options.begin(), options.end());
    auto child = std::make_unique<ChildProcess>(command);
    EXPECT_TRUE(child->WaitForOut("Listening on ::1 port " + std::to_string(port_) + "\n", 5000));
    return child;
  }

  std::string folder_;
  int port_ = 0;
};

TEST_F(Tavrin, WritesEachConnectionAsACompleteWaveFile) {
  const std::string out = folder_ + "/capture.wav";
  auto tavrin = Start({"--out", out});
  // Half a second of a full-scale float sample on the left, half scale on the right.
  std::vector<uint8_t> stream;
  // 22050 frames of two 4-byte floats make 176400 bytes, which is 0.5 s at 44100 frames a second.
  // The 1.0 sample sets the peak: 20 * log10(1.0) is 0.0 dBFS.
  for (int frame = 0; frame < 22050; ++frame) {
    for (float sample : {1.0f, -0.5f}) {
      uint8_t bytes[4];
      memcpy(bytes, &sample, 4);
      stream.insert(stream.end(), bytes, bytes + 4);
    }
  }
  SendStream(port_, stream);
  // Waiting for the first report before connecting again fixes which stream is connection 1 and
  // which is connection 2.
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from [::1]:", 5000));
  // 800 bytes at 8 a frame are 100 frames, and 100 / 44100 s prints as 0.002.
  const std::vector<uint8_t> second = CountingBytes(0, 800);
  SendStream(port_, second);
  ASSERT_TRUE(tavrin->WaitForOut("Connection 2 from [::1]:", 5000));
  tavrin->Signal(SIGTERM);
  EXPECT_EQ(tavrin->Finish(5000), 0);

  const std::string& lines = tavrin->output().out;
  EXPECT_NE(lines.find(": 176400 bytes, 22050 frames, 0.500 s of audio, "), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("peak 0.0 dBFS, written to " + out + "\n"), std::string::npos);
  EXPECT_NE(lines.find(": 800 bytes, 100 frames, 0.002 s of audio, "), std::string::npos);
  EXPECT_NE(lines.find("written to " + folder_ + "/capture-2.wav\n"), std::string::npos);

  const std::vector<uint8_t> wave = ReadFile(out);
  // The header is 12 bytes of RIFF and WAVE, 26 of fmt, 12 of fact and 8 of data tag and size, 58
  // in all. Being fatal, this check also guards the fixed offsets read below.
  ASSERT_EQ(wave.size(), 58u + stream.size());
  EXPECT_EQ(Tag(wave, 0), "RIFF");
  // The RIFF size leaves out its own tag and size field: 176458 - 8 = 176450.
  EXPECT_EQ(Le32(wave, 4), wave.size() - 8);
  EXPECT_EQ(Tag(wave, 8), "WAVE");
  EXPECT_EQ(Tag(wave, 12), "fmt ");
  EXPECT_EQ(Le32(wave, 16), 18u);
  EXPECT_EQ(Le16(wave, 20), 3) << "IEEE float";
  EXPECT_EQ(Le16(wave, 22), 2);
  EXPECT_EQ(Le32(wave, 24), 44100u);
  // Bytes per second: 44100 frames of 8 bytes.
  EXPECT_EQ(Le32(wave, 28), 352800u);
  EXPECT_EQ(Le16(wave, 32), 8);
  EXPECT_EQ(Le16(wave, 34), 32);
  EXPECT_EQ(Tag(wave, 38), "fact");
  // The fact chunk counts frames, not single samples, so two channels do not double it.
  EXPECT_EQ(Le32(wave, 46), 22050u);
  EXPECT_EQ(Tag(wave, 50), "data");
  EXPECT_EQ(Le32(wave, 54), stream.size());
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), wave.begin() + 58));

  const std::vector<uint8_t> secondWave = ReadFile(folder_ + "/capture-2.wav");
  ASSERT_EQ(secondWave.size(), 58u + second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), secondWave.begin() + 58));
}

TEST_F(Tavrin, RawOutputIsTheBytesAsReceived) {
  const std::string out = folder_ + "/capture.raw";
  auto tavrin = Start({"--out", out, "--raw"});
  // 1003 is 125 frames of 8 bytes plus 3, so the stream ends inside a frame. Raw output must keep
  // those 3 bytes as well as report them.
  const std::vector<uint8_t> stream = CountingBytes(7, 1003);
  SendStream(port_, stream);
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from [::1]:", 5000));
  tavrin->Signal(SIGINT);
  EXPECT_EQ(tavrin->Finish(5000), 0);
  EXPECT_NE(tavrin->output().out.find("3 bytes past the last whole frame"), std::string::npos);
  EXPECT_EQ(ReadFile(out), stream);
}

TEST_F(Tavrin, RefusesABadPortAndAnUnwritableFile) {
  const struct {
    std::vector<std::string> command;
    std::string error;
  } cases[] = {
      {{TAVRIN_PATH, "--port", "0"}, "tavrin: bad port '0'\n"},
      {{TAVRIN_PATH, "--port", "65536"}, "tavrin: bad port '65536'\n"},
      {{TAVRIN_PATH, "--port", "12ab"}, "tavrin: bad port '12ab'\n"},
      {{TAVRIN_PATH, "--out", "/nonexistent-folder/x.wav"},
       "tavrin: cannot write /nonexistent-folder/x.wav: No such file or directory\n"},
  };
  // These runs must exit by themselves, so there is no wait for a listening line and no signal.
  for (const auto& each : cases) {
    ChildProcess tavrin(each.command);
    EXPECT_NE(tavrin.Finish(5000), 0);
    EXPECT_EQ(tavrin.output().err, each.error);
  }
}

}  // namespace

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

namespace {

// Returns void because the ASSERT macros need it. A failed one leaves only this function, and the
// calling test carries on.
void SendStream(int port, const std::vector<uint8_t>& bytes) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, "::1", &address.sin6_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the receiver into an error return instead of a SIGPIPE that would kill the test
    // process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace
