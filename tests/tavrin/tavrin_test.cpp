// tavrin, the reference receiver, run as a process on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <iterator>
#include <thread>

#include "counting_pattern.h"
#include "loopback_listener.h"
#include "loopback_sender.h"
#include "child_process.h"
#include "process_usage.h"
#include "tavrin/receiving/sender_checks.h"
#include "tavrin/recording/stream_sink.h"
#include "tavrin/recording/wave_header.h"

namespace {

constexpr size_t kHeader = 94;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  return WordAt(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                     bytes.begin() + static_cast<long>(at) + 4), 0);
}

uint16_t Le16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint64_t Le64(const std::vector<uint8_t>& bytes, size_t at) {
  return Le32(bytes, at) | static_cast<uint64_t>(Le32(bytes, at + 4)) << 32;
}

size_t FileSize(const std::string& path) { return ReadFile(path).size(); }

std::string Tag(const std::vector<uint8_t>& bytes, size_t at) {
  return std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
}

using Sender = LoopbackSender;

// Waits until tavrin has printed a line beginning with each of `starts`.
bool WaitForLines(ChildProcess& tavrin, const std::vector<std::string>& starts) {
  return tavrin.WaitFor(
      [&](const ProgramOutput& o) {
        for (const auto& start : starts) {
          if (o.out.find(start) == std::string::npos) return false;
        }
        return true;
      },
      5000);
}

// Sends `bytes` over a new connection to ::1 `port` and closes it.
void SendStream(int port, const std::vector<uint8_t>& bytes) {
  Sender sender(port);
  EXPECT_TRUE(sender.Send(bytes));
}

class Tavrin : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/tavrin-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override { system(("rm -rf " + folder_).c_str()); }

  // tavrin on `bind` with `options`, run by the command `runner` if given.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> options,
                                      const std::string& bind = "::1",
                                      std::vector<std::string> runner = {}) {
    port_ = UnusedLoopbackPort();
    std::vector<std::string> command = std::move(runner);
    command.insert(command.end(), {TAVRIN_PATH, "--bind", bind, "--port", std::to_string(port_)});
    command.insert(command.end(), options.begin(), options.end());
    auto child = std::make_unique<ChildProcess>(command);
    EXPECT_TRUE(child->WaitForOut("Listening on " + bind + " port " + std::to_string(port_) + "\n",
                                  5000))
        << child->output().err;
    return child;
  }

  // tavrin with `options` in a mount namespace of its own: the shell lines
  // `setUp` run first, `wrapUp` once tavrin has ended (on SIGTERM to the
  // shell). What the lines start ends with the shell, however it ends.
  std::unique_ptr<ChildProcess> StartWithMounts(std::vector<std::string> options,
                                                const std::string& setUp,
                                                const std::string& wrapUp,
                                                const std::string& bind = "::1") {
    const std::string script = "set -e\n" + setUp +
                               "setpriv --pdeathsig KILL \"$@\" & tavrin=$!\n"
                               "trap 'kill -TERM $tavrin' TERM\n"
                               "wait $tavrin || wait $tavrin\n" +
                               wrapUp;
    return Start(std::move(options), bind,
                 {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh"});
  }
  static std::string Quoted(const std::string& path) { return "'" + path + "'"; }

  static void Stop(ChildProcess& tavrin) {
    tavrin.Signal(SIGTERM);
    EXPECT_EQ(tavrin.Finish(5000), 0);
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // Once a fault is over, tavrin is back at its own cost: over two seconds
  // with nothing to do, next to no run time, and no more memory than
  // `restingKb` (read before the fault) and a margin.
  // `pid` is tavrin's.
  static void ExpectBackAtRest(pid_t pid, int64_t restingKb) {
    constexpr int64_t kMostRunTimeNs = 50 * 1000 * 1000;
    constexpr int64_t kMemoryMarginKb = 1024;
    const int64_t start = ThreadRunTimeNs(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t spent = ThreadRunTimeNs(pid) - start;
    EXPECT_LT(spent, kMostRunTimeNs) << spent / 1000000 << " ms of run time in 2 s at rest";
    const int64_t residentKb = ResidentKb(pid);
    if (kFreedMemoryIsReturned) {
      EXPECT_LE(residentKb, restingKb + kMemoryMarginKb)
          << "memory: " << restingKb << " KiB before the fault, " << residentKb << " KiB after it";
    }
  }

  std::string folder_;
  int port_ = 0;
};

TEST_F(Tavrin, WritesEachConnectionAsACompleteWaveFile) {
  const std::string out = folder_ + "/capture.wav";
  auto tavrin = Start({"--out", out});
  // Half a second of a full-scale float sample on the left, half scale on the right.
  std::vector<uint8_t> stream;
  for (int frame = 0; frame < 22050; ++frame) {
    for (float sample : {1.0f, -0.5f}) {
      uint8_t bytes[4];
      memcpy(bytes, &sample, 4);
      stream.insert(stream.end(), bytes, bytes + 4);
    }
  }
  SendStream(port_, stream);
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from [::1]:", 5000));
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
  ASSERT_EQ(wave.size(), kHeader + stream.size());
  EXPECT_EQ(Tag(wave, 0), "RIFF");
  EXPECT_EQ(Le32(wave, 4), wave.size() - 8);
  EXPECT_EQ(Tag(wave, 8), "WAVE");
  EXPECT_EQ(Tag(wave, 12), "JUNK") << "room for the 64-bit sizes of a long recording";
  EXPECT_EQ(Le32(wave, 16), 28u);
  EXPECT_EQ(Tag(wave, 48), "fmt ");
  EXPECT_EQ(Le32(wave, 52), 18u);
  EXPECT_EQ(Le16(wave, 56), 3) << "IEEE float";
  EXPECT_EQ(Le16(wave, 58), 2);
  EXPECT_EQ(Le32(wave, 60), 44100u);
  EXPECT_EQ(Le32(wave, 64), 352800u);
  EXPECT_EQ(Le16(wave, 68), 8);
  EXPECT_EQ(Le16(wave, 70), 32);
  EXPECT_EQ(Tag(wave, 74), "fact");
  EXPECT_EQ(Le32(wave, 82), 22050u);
  EXPECT_EQ(Tag(wave, 86), "data");
  EXPECT_EQ(Le32(wave, 90), stream.size());
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), wave.begin() + kHeader));

  const std::vector<uint8_t> secondWave = ReadFile(folder_ + "/capture-2.wav");
  ASSERT_EQ(secondWave.size(), kHeader + second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), secondWave.begin() + kHeader));
}

TEST_F(Tavrin, RawOutputIsTheBytesAsReceived) {
  const std::string out = folder_ + "/capture.raw";
  auto tavrin = Start({"--out", out, "--raw"});
  const std::vector<uint8_t> stream = CountingBytes(7, 1003);
  SendStream(port_, stream);
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from [::1]:", 5000));
  tavrin->Signal(SIGINT);
  EXPECT_EQ(tavrin->Finish(5000), 0);
  EXPECT_NE(tavrin->output().out.find("3 bytes past the last whole frame"), std::string::npos);
  EXPECT_EQ(ReadFile(out), std::vector<uint8_t>(stream.begin(), stream.end() - 3))
      << "cut to whole frames";
}

// The sizes a recording's header gives, on both sides of where RIFF's 32-bit
// sizes run out.
TEST(WaveHeaderSizes, AreRightOnBothSidesOfTheFourGigabyteLimit) {
  constexpr uint64_t kLargestRiffData = 0xFFFFFFFFull - 1 - 86;  // even: no pad byte
  const struct {
    uint64_t dataBytes;
    const char* form;
    uint64_t riffBytes;  // counting everything after the RIFF size field
  } cases[] = {
      {0, "RIFF", 86},
      {1, "RIFF", 88},  // a pad byte follows odd data
      {352800, "RIFF", 352886},
      {kLargestRiffData, "RIFF", 0xFFFFFFFEull},
      {kLargestRiffData + 1, "RF64", 0xFFFFFFFFull + 1},
      {kLargestRiffData + 2, "RF64", 0xFFFFFFFFull + 1},
      {1ull << 32, "RF64", 86 + (1ull << 32)},
      {(1ull << 36) + 3, "RF64", 86 + (1ull << 36) + 4},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.dataBytes);
    const auto array = WaveHeader(each.dataBytes);
    const std::vector<uint8_t> header(array.begin(), array.end());
    EXPECT_EQ(Tag(header, 0), each.form);
    EXPECT_EQ(Tag(header, 48), "fmt ");
    EXPECT_EQ(Tag(header, 86), "data");
    const bool rf64 = std::string(each.form) == "RF64";
    if (rf64) {
      EXPECT_EQ(Le32(header, 4), 0xFFFFFFFFu);
      EXPECT_EQ(Tag(header, 12), "ds64");
      EXPECT_EQ(Le64(header, 20), each.riffBytes);
      EXPECT_EQ(Le64(header, 28), each.dataBytes);
      EXPECT_EQ(Le64(header, 36), each.dataBytes / 8) << "frames";
      EXPECT_EQ(Le32(header, 82), 0xFFFFFFFFu);
      EXPECT_EQ(Le32(header, 90), 0xFFFFFFFFu);
    } else {
      EXPECT_EQ(Le32(header, 4), each.riffBytes);
      EXPECT_EQ(Tag(header, 12), "JUNK");
      EXPECT_EQ(Le32(header, 82), each.dataBytes / 8) << "frames";
      EXPECT_EQ(Le32(header, 90), each.dataBytes);
    }
  }
}

// A sender whose connection went quiet (its machine asleep, its network gone)
// does not keep the next one from its address waiting: the new sender takes
// over once its first bytes arrive, and is recorded from its first byte.
TEST_F(Tavrin, ANewSenderTakesOverFromAQuietOneOfItsAddress) {
  auto tavrin = Start({"--out", Path("cap.raw"), "--raw"});
  Sender quiet(port_);
  ASSERT_TRUE(quiet.Send(CountingBytes(0, 800)));
  const std::vector<uint8_t> stream = CountingBytes(0, 352800);
  {
    Sender next(port_);
    ASSERT_TRUE(next.Send(stream));
    EXPECT_TRUE(quiet.ClosedByTavrin(5000)) << "the quiet connection is closed";
  }
  ASSERT_TRUE(tavrin->WaitForOut("Connection 2 from [::1]:", 5000));
  Stop(*tavrin);
  const std::string& lines = tavrin->output().out;
  EXPECT_NE(lines.find(": 800 bytes, 100 frames, "), std::string::npos) << lines;
  EXPECT_NE(lines.find("written to " + Path("cap.raw") + " (closed: a new sender took over)\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(ReadFile(Path("cap.raw")), CountingBytes(0, 800));
  EXPECT_EQ(ReadFile(Path("cap-2.raw")), stream);
}

// Killed outright, tavrin leaves a recording whose header says what it held
// a second before.
TEST_F(Tavrin, AKilledTavrinLeavesAFileThatPlaysToWithinASecondOfTheKill) {
  auto tavrin = Start({"--out", Path("cap.wav")});
  constexpr size_t kChunk = 35280;  // 100 ms of audio
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Sender stream(port_);
    for (uint32_t word = 0; !stop; word += kChunk / 4) {
      if (!stream.Send(CountingBytes(word, kChunk))) return;
      sent += kChunk;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const size_t sentBeforeTheKill = sent;
  tavrin->Kill();
  stop = true;
  sender.join();

  const std::vector<uint8_t> wave = ReadFile(Path("cap.wav"));
  ASSERT_GE(wave.size(), kHeader);
  const uint32_t dataBytes = Le32(wave, 90);
  EXPECT_EQ(Le32(wave, 4), 86 + dataBytes);
  EXPECT_GE(dataBytes + 352800 + kChunk, sentBeforeTheKill) << "more than a second missing";
  EXPECT_LE(dataBytes, wave.size() - kHeader);
  EXPECT_TRUE(std::equal(wave.begin() + kHeader, wave.begin() + kHeader + dataBytes,
                         CountingBytes(0, dataBytes).begin()));
}

// Earlier recordings, and links at the output's names, are left alone: each
// recording goes to the next free name, unless --overwrite says otherwise.
TEST_F(Tavrin, NeverWritesThroughAnEarlierRecordingOrALink) {
  const std::vector<uint8_t> earlier = CountingBytes(100, 64);
  const std::vector<uint8_t> linkedTo = CountingBytes(200, 64);
  const auto write = [](const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  };
  write(Path("cap.raw"), earlier);
  write(Path("elsewhere"), linkedTo);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("cap-2.raw").c_str()), 0);
  const std::vector<uint8_t> stream = CountingBytes(0, 800);

  auto tavrin = Start({"--out", Path("cap.raw"), "--raw"});
  SendStream(port_, stream);
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from", 5000));
  Stop(*tavrin);
  EXPECT_EQ(tavrin->output().err,
            "tavrin: " + Path("cap.raw") + " is taken: recording to " + Path("cap-3.raw") + "\n");
  EXPECT_EQ(ReadFile(Path("cap.raw")), earlier);
  EXPECT_EQ(ReadFile(Path("elsewhere")), linkedTo);
  EXPECT_EQ(ReadFile(Path("cap-3.raw")), stream);

  // --overwrite replaces the files with recordings of a second or more, and
  // the link itself rather than its target.
  const std::vector<uint8_t> aSecond = CountingBytes(0, 352800);
  tavrin = Start({"--out", Path("cap.raw"), "--raw", "--overwrite"});
  SendStream(port_, aSecond);
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from", 5000));
  SendStream(port_, aSecond);
  ASSERT_TRUE(tavrin->WaitForOut("Connection 2 from", 5000));
  Stop(*tavrin);
  EXPECT_EQ(ReadFile(Path("cap.raw")), aSecond);
  EXPECT_EQ(ReadFile(Path("cap-2.raw")), aSecond);
  EXPECT_EQ(ReadFile(Path("elsewhere")), linkedTo);
}

// The whole 127.0.0.0/8 is this machine's, so two loopback senders have
// addresses of their own.
TEST_F(Tavrin, TakesOnlyAllowedSenders) {
  auto tavrin = Start({"--allow", "127.0.0.2", "--allow", "::1/128"}, "127.0.0.1");
  Sender stranger(port_, "127.0.0.1", "127.0.0.3");
  EXPECT_TRUE(stranger.ClosedByTavrin(5000));
  {
    Sender allowed(port_, "127.0.0.1", "127.0.0.2");
    EXPECT_TRUE(allowed.Send(CountingBytes(0, 800)));
  }
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from 127.0.0.2:", 5000));
  Stop(*tavrin);
  EXPECT_EQ(CountLines(tavrin->output().out, "Connection 2"), 0);
  EXPECT_NE(tavrin->output().err.find("tavrin: refused 127.0.0.3:"), std::string::npos);
  EXPECT_NE(tavrin->output().err.find(": not an allowed sender\n"), std::string::npos);
}

// A refused connection still held when tavrin stops was said as it was
// refused: it gets no connection line.
TEST_F(Tavrin, ARefusedConnectionHeldAtTheStopHasNoLine) {
  auto tavrin = Start({"--allow", "127.0.0.2"}, "127.0.0.1");
  Sender stranger(port_, "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(tavrin->WaitForErr("tavrin: refused 127.0.0.3:", 5000));
  Stop(*tavrin);
  EXPECT_EQ(tavrin->output().out.find("Connection"), std::string::npos) << tavrin->output().out;
}

TEST(AllowedSenders, MatchAddressesAndNetworksInBothFamilies) {
  AllowList list;
  ASSERT_TRUE(list.Add("192.168.1.0/24"));
  ASSERT_TRUE(list.Add("fd00::/8"));
  ASSERT_TRUE(list.Add("10.1.2.3"));
  const auto peer = [](const std::string& text) {
    sockaddr_storage address = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
    } else {
      inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
      v4->sin_family = AF_INET;
    }
    return address;
  };
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"192.168.1.77", true},          {"192.168.2.77", false},
      {"::ffff:192.168.1.9", true},    // what a dual-stack listener sees
      {"::ffff:192.168.3.9", false},   {"10.1.2.3", true},
      {"10.1.2.4", false},             {"fd12:3456::1", true},
      {"fe80::1", false},              {"::c0a8:0101", false},  // not a mapped address
  };
  for (const auto& each : cases) EXPECT_EQ(list.Allows(peer(each.address)), each.allowed) << each.address;
  EXPECT_TRUE(AllowList().Allows(peer("203.0.113.5"))) << "an empty list allows everyone";
}

// Something that streams at the network's full speed is not an orlune: it is
// closed before it fills the disk, and the next sender is recorded.
TEST_F(Tavrin, ClosesASenderFarFasterThanOrlune) {
  auto tavrin = Start({"--out", Path("cap.raw"), "--raw"});
  {
    Sender flood(port_);
    const std::vector<uint8_t> block(1 << 20);
    bool open = true;
    for (int i = 0; i < 64 && open; ++i) open = flood.Send(block);
    EXPECT_FALSE(open) << "64 MiB taken without a word";
  }
  ASSERT_TRUE(tavrin->WaitForOut("(closed: far faster than orlune sends)\n", 5000));
  SendStream(port_, CountingBytes(0, 800));
  ASSERT_TRUE(tavrin->WaitForOut("Connection 2 from", 5000));
  Stop(*tavrin);
  EXPECT_LT(FileSize(Path("cap.raw")), 4u << 20);
  EXPECT_EQ(ReadFile(Path("cap-2.raw")), CountingBytes(0, 800));
}

// A small disk that fills up: with no free-space floor the write that fails
// ends the file, with a floor recording stops before; either way the file's
// header is right and tavrin goes on taking senders. tavrin runs in a mount
// namespace of its own on a 1 MiB tmpfs, and what it wrote is copied out
// when it ends.
struct FullDisk {
  const char* name;
  const char* minFree;
  const char* why;
  size_t mostWritten;
};

void PrintTo(const FullDisk& disk, std::ostream* out) { *out << disk.name; }

class SmallDisk : public Tavrin, public ::testing::WithParamInterface<FullDisk> {};

TEST_P(SmallDisk, LeavesACorrectFileAndGoesOnServing) {
  const std::string disk = Path("disk");
  const std::string copy = Path("copy");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
  auto tavrin = StartWithMounts({"--out", disk + "/cap.wav", "--min-free", GetParam().minFree},
                                "mount -t tmpfs -o size=1m tmpfs " + Quoted(disk) + "\n",
                                "cp -a " + Quoted(disk + "/.") + " " + Quoted(copy + "/") + "\n");
  const std::vector<uint8_t> stream = CountingBytes(0, 1536 * 1024);
  {
    Sender sender(port_);
    EXPECT_TRUE(sender.Send(stream)) << "the connection stays up";
  }
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from", 5000));
  SendStream(port_, CountingBytes(0, 800));
  ASSERT_TRUE(tavrin->WaitForOut("Connection 2 from", 5000)) << "still serving";
  Stop(*tavrin);

  EXPECT_NE(tavrin->output().err.find("tavrin: stopped recording connection 1 to " + disk +
                                      "/cap.wav after "),
            std::string::npos)
      << tavrin->output().err;
  EXPECT_NE(tavrin->output().err.find(GetParam().why), std::string::npos) << tavrin->output().err;
  const std::vector<uint8_t> wave = ReadFile(copy + "/cap.wav");
  ASSERT_GT(wave.size(), kHeader);
  EXPECT_LE(wave.size(), GetParam().mostWritten);
  const uint32_t dataBytes = Le32(wave, 90);
  const std::string& notes = tavrin->output().err;
  const size_t after = notes.find(" after ");
  ASSERT_NE(after, std::string::npos);
  EXPECT_EQ(std::stoull(notes.substr(after + 7)), dataBytes) << "the note says what the file holds";
  EXPECT_EQ(Tag(wave, 0), "RIFF");
  EXPECT_EQ(Le32(wave, 4), 86 + dataBytes + (dataBytes & 1));
  EXPECT_EQ(kHeader + dataBytes + (dataBytes & 1), wave.size()) << "the header says what is there";
  EXPECT_TRUE(std::equal(wave.begin() + kHeader, wave.begin() + kHeader + dataBytes, stream.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    FreeSpace, SmallDisk,
    ::testing::Values(FullDisk{"NoFloor", "0", ": write failed: No space left on device\n", 1 << 20},
                      FullDisk{"HalfOfItKeptFree", "512K",
                               ": less than 0.5 MiB would be left free on its disk\n", 512 << 10}),
    [](const ::testing::TestParamInfo<FullDisk>& info) { return info.param.name; });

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
      {{TAVRIN_PATH, "--allow", "10.0.0.0/33"}, "tavrin: bad address to allow '10.0.0.0/33'\n"},
      {{TAVRIN_PATH, "--allow", "host.lan"}, "tavrin: bad address to allow 'host.lan'\n"},
      {{TAVRIN_PATH, "--min-free", "-1"}, "tavrin: bad size '-1'\n"},
      {{TAVRIN_PATH, "--min-free", "5T"}, "tavrin: bad size '5T'\n"},
      {{TAVRIN_PATH, "--min-free", " -5"}, "tavrin: bad size ' -5'\n"},
      {{TAVRIN_PATH, "--min-free", "+5"}, "tavrin: bad size '+5'\n"},
      {{TAVRIN_PATH, "--min-free", "99999999999999999999"}, "tavrin: bad size '99999999999999999999'\n"},
      {{TAVRIN_PATH, "--min-free", "18446744073709551619"}, "tavrin: bad size '18446744073709551619'\n"},
      {{TAVRIN_PATH, "--port", " 80"}, "tavrin: bad port ' 80'\n"},
      {{TAVRIN_PATH, "--allow", "10.0.0.0/ 8"}, "tavrin: bad address to allow '10.0.0.0/ 8'\n"},
      {{TAVRIN_PATH, "--allow", "10.0.0.0/+8"}, "tavrin: bad address to allow '10.0.0.0/+8'\n"},
      {{TAVRIN_PATH, "--allow", "10.0.0.0/-0"}, "tavrin: bad address to allow '10.0.0.0/-0'\n"},
      {{TAVRIN_PATH, "--allow", "10.0.0.0/"}, "tavrin: bad address to allow '10.0.0.0/'\n"},
      {{TAVRIN_PATH, "--max-senders", "0"}, "tavrin: bad number of senders '0'\n"},
      {{TAVRIN_PATH, "--max-senders", "two"}, "tavrin: bad number of senders 'two'\n"},
      {{TAVRIN_PATH, "--web", "--web-ports", "5000"}, "tavrin: bad ports '5000' (LOW-HIGH)\n"},
      {{TAVRIN_PATH, "--web", "--web-ports", "5010-5000"},
       "tavrin: bad ports '5010-5000' (LOW-HIGH)\n"},
      {{TAVRIN_PATH, "--web", "--web-ports", "0-10"}, "tavrin: bad ports '0-10' (LOW-HIGH)\n"},
      {{TAVRIN_PATH, "--web-ports", "5000-5010"}, "tavrin: --web-ports needs --web\n"},
      {{TAVRIN_PATH, "--web", "--web-stun", "host:3478"},
       "tavrin: bad STUN server 'host:3478' (stun:HOST:PORT)\n"},
      {{TAVRIN_PATH, "--web", "--web-stun", "stun:host"},
       "tavrin: bad STUN server 'stun:host' (stun:HOST:PORT)\n"},
      // Nothing that would reach GStreamer as more than a server's name.
      {{TAVRIN_PATH, "--web", "--web-stun", "stun:h ! fakesink:3478"},
       "tavrin: bad STUN server 'stun:h ! fakesink:3478' (stun:HOST:PORT)\n"},
  };
  for (const auto& each : cases) {
    ChildProcess tavrin(each.command);
    EXPECT_NE(tavrin.Finish(5000), 0);
    EXPECT_EQ(tavrin.output().err, each.error);
  }
}

// --overwrite with a floor the disk is below: the new recording is refused,
// and the one already at the name is left as it was.
TEST_F(Tavrin, OverwriteLeavesTheOldRecordingWhenItCannotRecord) {
  const std::vector<uint8_t> earlier = CountingBytes(100, 64);
  std::ofstream(Path("cap.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(earlier.data()), static_cast<std::streamsize>(earlier.size()));
  // The largest floor there is, where the floor and what is coming add up
  // past 64 bits.
  for (const char* floor : {"999999G", "18446744073709551615"}) {
    SCOPED_TRACE(floor);
    auto tavrin = Start({"--out", Path("cap.raw"), "--raw", "--overwrite", "--min-free", floor});
    SendStream(port_, CountingBytes(0, 800));
    ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from", 5000));
    Stop(*tavrin);
    EXPECT_NE(tavrin->output().err.find("; connection 1 is not recorded\n"), std::string::npos)
        << tavrin->output().err;
  }
  EXPECT_EQ(ReadFile(Path("cap.raw")), earlier);
  EXPECT_EQ(system(("ls " + folder_ + " | grep -q partial").c_str()) == 0, false)
      << "nothing left beside it";
}

// A port probe, a health check or a stray connection from the sender's own
// address: it sends nothing, so the recording goes on unbroken, and no file
// is made for it.
TEST_F(Tavrin, AConnectionThatSendsNothingDisturbsNoRecording) {
  auto tavrin = Start({"--out", Path("cap.raw"), "--raw"});
  std::vector<uint8_t> sent;
  {
    Sender sender(port_);
    for (int chunk = 0; chunk < 20; ++chunk) {
      const std::vector<uint8_t> bytes = CountingBytes(chunk * 8820u, 35280);
      ASSERT_TRUE(sender.Send(bytes)) << "chunk " << chunk;
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      if (chunk == 5) Sender(port_).Close();  // a probe that closes at once
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Sender lingering(port_);  // one that stays open and says nothing
    ASSERT_TRUE(sender.Send(CountingBytes(20 * 8820u, 35280)));
    const std::vector<uint8_t> last = CountingBytes(20 * 8820u, 35280);
    sent.insert(sent.end(), last.begin(), last.end());
    ASSERT_TRUE(tavrin->WaitForOut("Connection 2 from", 5000));
  }
  ASSERT_TRUE(tavrin->WaitForOut("Connection 3 from", 5000));
  Stop(*tavrin);
  const std::string& lines = tavrin->output().out;
  EXPECT_EQ(lines.find("took over"), std::string::npos) << lines;
  EXPECT_EQ(ReadFile(Path("cap.raw")), sent);
  struct stat none;
  EXPECT_NE(stat(Path("cap-2.raw").c_str(), &none), 0) << "a file for a connection that sent nothing";
}

// Two machines on a LAN, here two loopback addresses, record at once, each
// to a file of its own. The first reconnects (its old connection half-open):
// the new connection takes over from its own address's, and the other
// sender's recording goes on unbroken.
TEST_F(Tavrin, RecordsSendersAtDifferentAddressesAtOnce) {
  auto tavrin = Start({"--out", Path("cap.raw"), "--raw"}, "127.0.0.1");
  Sender first(port_, "127.0.0.1", "127.0.0.2");
  Sender second(port_, "127.0.0.1", "127.0.0.3");
  std::vector<uint8_t> fromFirst, fromSecond, fromFirstAgain;
  const auto send = [](Sender& sender, std::vector<uint8_t>& record, uint32_t word) {
    const std::vector<uint8_t> bytes = CountingBytes(word, 35280);
    EXPECT_TRUE(sender.Send(bytes));
    record.insert(record.end(), bytes.begin(), bytes.end());
  };
  uint32_t word = 0;
  for (int chunk = 0; chunk < 30; ++chunk, word += 8820) {
    send(first, fromFirst, word);
    send(second, fromSecond, word + (1u << 24));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  Sender firstAgain(port_, "127.0.0.1", "127.0.0.2");
  for (int chunk = 0; chunk < 10; ++chunk, word += 8820) {
    send(firstAgain, fromFirstAgain, word + (2u << 24));
    send(second, fromSecond, word + (1u << 24));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(first.ClosedByTavrin(5000)) << "the first address's old connection is closed";
  firstAgain.Close();
  second.Close();
  ASSERT_TRUE(WaitForLines(*tavrin, {"Connection 2 from", "Connection 3 from"}));
  Stop(*tavrin);
  const std::string& lines = tavrin->output().out;
  EXPECT_NE(lines.find("Connection 1 from 127.0.0.2:"), std::string::npos) << lines;
  EXPECT_NE(lines.find("written to " + Path("cap.raw") + " (closed: a new sender took over)\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("took over"), lines.rfind("took over")) << "only the first's old one";
  EXPECT_EQ(ReadFile(Path("cap.raw")), fromFirst);
  EXPECT_EQ(ReadFile(Path("cap-2.raw")), fromSecond);
  EXPECT_EQ(ReadFile(Path("cap-3.raw")), fromFirstAgain);
}

// One sender more than --max-senders is refused; the others are recorded
// whole.
TEST_F(Tavrin, RefusesSendersPastTheLimit) {
  auto tavrin = Start({"--out", Path("cap.raw"), "--raw", "--max-senders", "2"}, "127.0.0.1");
  Sender first(port_, "127.0.0.1", "127.0.0.2");
  Sender second(port_, "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(first.Send(CountingBytes(0, 800)));
  ASSERT_TRUE(second.Send(CountingBytes(1000, 800)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both received: two senders
  Sender third(port_, "127.0.0.1", "127.0.0.4");
  third.Send(CountingBytes(2000, 800));
  EXPECT_TRUE(third.ClosedByTavrin(5000));
  ASSERT_TRUE(first.Send(CountingBytes(200, 800)));
  ASSERT_TRUE(second.Send(CountingBytes(1200, 800)));
  first.Close();
  second.Close();
  ASSERT_TRUE(WaitForLines(*tavrin, {"Connection 1 from", "Connection 2 from"}));
  Stop(*tavrin);
  EXPECT_NE(tavrin->output().err.find("tavrin: refused 127.0.0.4:"), std::string::npos)
      << tavrin->output().err;
  EXPECT_NE(tavrin->output().err.find(": 2 senders are being recorded already\n"), std::string::npos);
  std::vector<uint8_t> firstSent = CountingBytes(0, 800), secondSent = CountingBytes(1000, 800);
  const std::vector<uint8_t> firstMore = CountingBytes(200, 800), secondMore = CountingBytes(1200, 800);
  firstSent.insert(firstSent.end(), firstMore.begin(), firstMore.end());
  secondSent.insert(secondSent.end(), secondMore.begin(), secondMore.end());
  EXPECT_EQ(ReadFile(Path("cap.raw")), firstSent);
  EXPECT_EQ(ReadFile(Path("cap-2.raw")), secondSent);
}

// A recording whose data ends inside a frame (a write that failed part way,
// or a checkpoint while a frame is half in): the header counts whole frames
// only, and the file is cut to them when it ends, so that the sizes the
// header gives are what the file holds.
TEST_F(Tavrin, AWaveHeaderCountsWholeFramesOnly) {
  StreamSink sink;
  std::string error;
  ASSERT_EQ(sink.Create(Path("cap.wav"), {}, &error), StreamSink::Created::kYes) << error;
  ASSERT_TRUE(sink.Write(CountingBytes(0, 8005).data(), 8005));
  sink.Checkpoint(std::chrono::steady_clock::now());
  std::vector<uint8_t> wave = ReadFile(Path("cap.wav"));
  EXPECT_EQ(Le32(wave, 4), 86u + 8000u) << "at the checkpoint";
  EXPECT_EQ(Le32(wave, 90), 8000u);
  ASSERT_TRUE(sink.Close());
  wave = ReadFile(Path("cap.wav"));
  EXPECT_EQ(wave.size(), kHeader + 8000);
  EXPECT_EQ(Le32(wave, 4), 86u + 8000u);
  EXPECT_EQ(Le32(wave, 90), 8000u);
}

// orlune runs on the sending machine's clocks, which drift against tavrin's
// by up to some hundred parts per million: however long it is connected, an
// honest sender is not taken for a flood, and a sender twice as fast is.
TEST(RateGuardOverTime, ClosesOnlySendersFarFasterThanAStream) {
  const struct {
    double rate;  // against the stream's
    double hours;
    bool tooFast;
  } cases[] = {
      {1.0001, 14, false}, {1.00005, 28, false}, {1.0002, 48, false}, {1.005, 24 * 7, false},
      {2.0, 1.0 / 60, true}, {1.05, 1, true},
  };
  const auto connected = std::chrono::steady_clock::time_point{};
  const RateGuard guard(connected);
  for (const auto& each : cases) {
    const double seconds = each.hours * 3600;
    const auto now = connected + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(seconds));
    const auto bytes = static_cast<uint64_t>(352800 * each.rate * seconds);
    EXPECT_EQ(guard.TooFast(bytes, now), each.tooFast) << each.rate << " for " << each.hours << " h";
  }
}

// A sender that goes quiet (a laptop whose address changed, leaving its
// connection half-open) is let go after 30 s, and a sender at a new address
// takes its place under the limit.
TEST_F(Tavrin, AQuietSenderIsLetGoAndANewAddressTakesItsPlace) {
  auto tavrin = Start({"--max-senders", "1"}, "127.0.0.1");
  Sender quiet(port_, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(quiet.Send(CountingBytes(0, 8)));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(quiet.ClosedByTavrin(35000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(29500));
  Sender next(port_, "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(next.Send(CountingBytes(0, 800)));
  next.Close();
  ASSERT_TRUE(WaitForLines(*tavrin, {"Connection 2 from 127.0.0.3:"}));
  Stop(*tavrin);
  EXPECT_NE(tavrin->output().out.find("(closed: sent nothing for 30 s)\n"), std::string::npos)
      << tavrin->output().out;
  EXPECT_EQ(tavrin->output().err, "");
}

// Connections that send nothing never take a sender's place: past their own
// limit the oldest is let go, and a sender is recorded at once.
TEST_F(Tavrin, ConnectionsThatSendNothingNeverLockASenderOut) {
  auto tavrin = Start({"--out", Path("cap.raw"), "--raw", "--max-senders", "2"});
  const int64_t restingKb = ResidentKb(tavrin->pid());
  std::vector<std::unique_ptr<Sender>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Sender>(port_));
  EXPECT_TRUE(idle[0]->ClosedByTavrin(5000)) << "the oldest waiting one is let go";
  SendStream(port_, CountingBytes(0, 800));
  ASSERT_TRUE(tavrin->WaitForOut("Connection 4 from", 5000)) << tavrin->output().out;
  idle.clear();
  ASSERT_TRUE(WaitForLines(*tavrin, {"Connection 2 from", "Connection 3 from"}));
  ExpectBackAtRest(tavrin->pid(), restingKb);
  Stop(*tavrin);
  EXPECT_NE(tavrin->output().out.find("Connection 1 from"), std::string::npos);
  EXPECT_NE(tavrin->output().out.find("(closed: sent nothing, and others wait)"), std::string::npos);
  EXPECT_EQ(tavrin->output().err, "");
  EXPECT_EQ(ReadFile(Path("cap.raw")), CountingBytes(0, 800));
}

// A refused sender is held, unread, for about a second, so that an orlune
// that reconnects at once after its connection ends does so about once a
// second, not dozens of times.
TEST_F(Tavrin, ARefusedSenderIsHeldForAboutASecond) {
  auto tavrin = Start({"--max-senders", "1"}, "127.0.0.1");
  Sender recorded(port_, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(recorded.Send(CountingBytes(0, 800)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int refusals = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    Sender refused(port_, "127.0.0.1", "127.0.0.3");
    refused.Send(CountingBytes(0, 800));
    ASSERT_TRUE(refused.ClosedByTavrin(5000));
    ++refusals;
  }
  Stop(*tavrin);
  EXPECT_GE(refusals, 2);
  EXPECT_LE(refusals, 4) << "reconnecting at once, refused " << refusals << " times in 3 s";
  // One note a refusal.
  const std::string& notes = tavrin->output().err;
  int noted = 0;
  for (size_t at = notes.find("tavrin: refused 127.0.0.3:"); at != std::string::npos;
       at = notes.find("tavrin: refused 127.0.0.3:", at + 1)) {
    ++noted;
  }
  EXPECT_EQ(noted, refusals) << notes;
  EXPECT_NE(notes.find(": 1 senders are being recorded already"), std::string::npos);
}

// At the descriptor limit tavrin neither spins on the listener nor loses its
// senders: it says so once, waits for a descriptor, and records again once
// one is free.
TEST_F(Tavrin, AtTheDescriptorLimitItWaitsForAFreeDescriptor) {
  auto tavrin = Start({}, "::1", {"/bin/sh", "-c", "ulimit -n 12 && exec \"$0\" \"$@\""});
  const int64_t restingKb = ResidentKb(tavrin->pid());
  std::vector<std::unique_ptr<Sender>> idle;
  for (int i = 0; i < 9; ++i) idle.push_back(std::make_unique<Sender>(port_));
  ASSERT_TRUE(tavrin->WaitFor(
      [](const ProgramOutput& o) { return o.err.find("no file descriptor is free") != std::string::npos; },
      5000));
  const int64_t before = ThreadRunTimeNs(tavrin->pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t spent = ThreadRunTimeNs(tavrin->pid()) - before;
  EXPECT_LT(spent, 200 * 1000 * 1000) << spent / 1000000 << " ms of run time in 2 s";
  // One at a time: each descriptor freed takes one that waited, the next
  // finds none free again, and that is still the same shortage.
  while (!idle.empty()) {
    idle.erase(idle.begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  SendStream(port_, CountingBytes(0, 800));
  ASSERT_TRUE(tavrin->WaitFor(
      [](const ProgramOutput& o) { return o.out.find(": 800 bytes") != std::string::npos; }, 15000))
      << tavrin->output().out;
  ExpectBackAtRest(tavrin->pid(), restingKb);
  Stop(*tavrin);
  EXPECT_EQ(CountLines(tavrin->output().err,
                       "tavrin: no file descriptor is free: new connections wait until one is"),
            1);
}

// Strays that send less than a frame leave no file, and one shorter than a
// second replaces no recording: it is kept under a free name.
TEST_F(Tavrin, StrayConnectionsMakeNoFileAndReplaceNoRecording) {
  const std::vector<uint8_t> earlier = CountingBytes(100, 4000);
  std::ofstream(Path("cap.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(earlier.data()), static_cast<std::streamsize>(earlier.size()));
  auto tavrin = Start({"--out", Path("cap.raw"), "--raw", "--overwrite"});
  for (int i = 0; i < 50; ++i) SendStream(port_, CountingBytes(0, 1));
  ASSERT_TRUE(tavrin->WaitForOut("Connection 50 from", 10000));
  SendStream(port_, CountingBytes(0, 800));
  ASSERT_TRUE(tavrin->WaitForOut("Connection 51 from", 5000));
  Stop(*tavrin);
  EXPECT_EQ(ReadFile(Path("cap.raw")), earlier);
  EXPECT_EQ(ReadFile(Path("cap-2.raw")), CountingBytes(0, 800));
  EXPECT_NE(tavrin->output().out.find("written to " + Path("cap-2.raw")), std::string::npos);
  ChildProcess list({"/bin/ls", folder_});
  list.Finish(5000);
  EXPECT_EQ(list.output().out, "cap-2.raw\ncap.raw\n");
}

// A disk that can hold only a few more files: recordings stop being made
// before the last of them is taken, and tavrin goes on serving.
TEST_F(Tavrin, KeepsSomeFilesFreeOnItsDisk) {
  const std::string disk = Path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  auto tavrin = StartWithMounts(
      {"--out", disk + "/cap.raw", "--raw", "--min-free", "0"},
      "mount -t tmpfs -o size=4m,nr_inodes=200 tmpfs " + Quoted(disk) + "\n" +
          "i=0; while [ $i -lt 190 ]; do : >" + Quoted(disk) + "/filler-$i; i=$((i + 1)); done\n",
      "df -i " + Quoted(disk) + " | tail -1\n");
  for (int i = 1; i <= 12; ++i) {
    SendStream(port_, CountingBytes(0, 800));
    ASSERT_TRUE(tavrin->WaitForOut("Connection " + std::to_string(i) + " from", 5000));
  }
  Stop(*tavrin);
  EXPECT_NE(tavrin->output().err.find(": too few files can still be made on its disk; connection "),
            std::string::npos)
      << tavrin->output().err;
  EXPECT_NE(tavrin->output().out.find("Connection 1 from [::1]"), std::string::npos);
  EXPECT_NE(tavrin->output().out.find("written to " + disk + "/cap.raw"), std::string::npos);
  // df's free inodes, the fourth column: some are left.
  std::istringstream last(tavrin->output().out.substr(tavrin->output().out.rfind("tmpfs")));
  std::string name, inodes, used, free;
  last >> name >> inodes >> used >> free;
  EXPECT_GE(std::stoi(free), 1) << tavrin->output().out;
}

// One sender's file on a disk that stalls: the other sender's recording is
// whole and on disk as it arrives, and the stalled one, once more than its
// queue holds has waited, stops with a note, never holding the network up.
TEST_F(Tavrin, OneSendersStalledDiskHoldsUpNoOtherSender) {
  const std::string backing = Path("backing");
  const std::string mount = Path("mount");
  ASSERT_EQ(mkdir(backing.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  const std::string stall = backing + "/stall";
  std::ofstream(stall).close();
  auto tavrin = StartWithMounts(
      {"--out", mount + "/cap.raw", "--raw"},
      "setpriv --pdeathsig KILL /usr/bin/python3 " + Quoted(SLOW_DISK) + " " + Quoted(backing) +
          " " + Quoted(mount) + " cap.raw & fuse=$!\n" +
          "n=0; until mountpoint -q " + Quoted(mount) + "; do\n" +
          "  n=$((n + 1)); [ $n -lt 200 ] || exit 1; sleep 0.05\n" + "done\n",
      "umount " + Quoted(mount) + "; wait $fuse || true\n", "127.0.0.1");
  const pid_t tavrinPid = ChildNamed(tavrin->pid(), "tavrin");  // the shell's child
  ASSERT_GT(tavrinPid, 0);
  const int64_t restingKb = ResidentKb(tavrinPid);
  Sender stalled(port_, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(stalled.Send(CountingBytes(0, 8)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // recorded first, to cap.raw
  Sender other(port_, "127.0.0.1", "127.0.0.3");
  std::vector<uint8_t> fromOther;
  uint32_t word = 2;
  // 13 s of each at the stream's rate: more than a recording's queue holds.
  for (int chunk = 0; chunk < 130; ++chunk, word += 8820) {
    ASSERT_TRUE(stalled.Send(CountingBytes(word, 35280))) << "chunk " << chunk;
    if (chunk < 40) {
      const std::vector<uint8_t> bytes = CountingBytes(word + (1u << 24), 35280);
      ASSERT_TRUE(other.Send(bytes));
      fromOther.insert(fromOther.end(), bytes.begin(), bytes.end());
    }
    if (chunk == 45) {
      EXPECT_EQ(ReadFile(backing + "/cap-2.raw"), fromOther) << "on disk as it arrived";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  other.Close();
  ASSERT_TRUE(tavrin->WaitForOut("Connection 2 from", 5000));
  unlink(stall.c_str());
  stalled.Close();
  ASSERT_TRUE(tavrin->WaitForOut("Connection 1 from", 10000));
  ExpectBackAtRest(tavrinPid, restingKb);
  Stop(*tavrin);
  EXPECT_EQ(ReadFile(backing + "/cap-2.raw"), fromOther);
  EXPECT_NE(tavrin->output().err.find("tavrin: stopped recording connection 1 to " + mount +
                                      "/cap.raw after "),
            std::string::npos)
      << tavrin->output().err;
  EXPECT_NE(tavrin->output().err.find(": its disk did not keep up (12 s of audio waiting)\n"),
            std::string::npos);
  const std::vector<uint8_t> kept = ReadFile(backing + "/cap.raw");
  EXPECT_EQ(kept.size() % 8, 0u);
  EXPECT_EQ(kept, CountingBytes(0, kept.size())) << "what it kept, from the start";
}

// Ended while a sender streams: the recording is completed, and the line
// says where it went.
TEST_F(Tavrin, EndedWhileASenderStreamsItCompletesTheFile) {
  auto tavrin = Start({"--out", Path("cap.raw"), "--raw"});
  Sender sender(port_);
  ASSERT_TRUE(sender.Send(CountingBytes(0, 800)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Stop(*tavrin);
  EXPECT_NE(tavrin->output().out.find("800 bytes, 100 frames"), std::string::npos)
      << tavrin->output().out;
  EXPECT_NE(tavrin->output().out.find("written to " + Path("cap.raw") + "\n"), std::string::npos)
      << tavrin->output().out;
  EXPECT_EQ(ReadFile(Path("cap.raw")), CountingBytes(0, 800));
}

}  // namespace
