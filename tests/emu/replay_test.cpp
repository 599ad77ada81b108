// SPDX-License-Identifier: MIT
// Replay of a capture file (RXEMU_REPLAY) in place of the scene: each record
// one transfer, byte for byte and in order, paced at the sample rate, then
// silence or the file again; files that are no capture are refused, a last
// record cut short is left out with one warning.
#include "helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

using emutest::bridge;
using emutest::pool;
using emutest::stream_for;

namespace {

using record = std::vector<uint8_t>;

// A capture file as docs/capture.md lays it out, written here byte by byte.
std::string capture_bytes(const std::vector<record> &records, unsigned version = 1, unsigned header = 16) {
  std::string f = "VZCAPTUR";
  f += char(version & 0xFF), f += char(version >> 8);
  f += char(header & 0xFF), f += char(header >> 8);
  f += std::string(4, '\0');              // sample rate: not known
  f += std::string(header - 16, '\x77');  // fields of a later version, skipped
  for (const record &r : records) {
    f += char(r.size() & 0xFF), f += char(r.size() >> 8);
    f.append(r.begin(), r.end());
  }
  return f;
}

struct file {
  std::string path;
  explicit file(const std::string &content) {
    char name[] = "/tmp/rxemu-replay-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
      close(fd);
    }
  }
  ~file() { unlink(path.c_str()); }
};

record packet(int n, uint8_t first, uint8_t s0 = 0x31, uint8_t s1 = 0x60) {
  record r = record(size_t(n));
  for (int i = 0; i < n; i++) r[size_t(i)] = uint8_t(first + i);
  if (n > 0) r[0] = s0;
  if (n > 1) r[1] = s1;
  return r;
}

bool start_replay(const std::string &path, bool unpaced, bool loop = false, double rate = 1e6,
                  std::string *error = nullptr, int latency_ms = 16) {
  rxemu::settings s = emutest::stream_settings(rate, true, unpaced, latency_ms);
  s.replay_path = path;
  s.replay_loop = loop;
  return rxemu::reset(s, error);
}

// The records come out as they went in, one per transfer, whatever their
// length and status bytes; one too long for the transfer overflows it. The
// end is one line on stderr; after it nothing more comes, not even the
// latency timer's status bytes, and no request times out: the recorded run
// is over, the receiver did nothing wrong. A time-out burst still ends them.
TEST(Replay, EachRecordIsOneTransfer) {
  const std::vector<record> records = {
      packet(512, 1), packet(300, 2), packet(2, 0), packet(1, 0), packet(100, 7, 0x11, 0x22),
      packet(600, 9), packet(512, 3)};
  // Version 2 (its start time skipped) replays as version 1 does.
  file f(capture_bytes(records));
  file f2(capture_bytes(records, 2, 24));
  for (int latency : {16, 0})
    for (bool unpaced : {true, false}) {
      const file &g = latency == 16 ? f : f2;
      SCOPED_TRACE(std::string(unpaced ? "unpaced" : "paced") + ", latency timer " + std::to_string(latency) +
                   (latency == 16 ? ", version 1" : ", version 2"));
      ASSERT_TRUE(start_replay(g.path, unpaced, false, 1e6, nullptr, latency));
      bridge b;
      ASSERT_TRUE(b.open(0));
      pool p;
      p.keep = true;
      // The pool after the mode: before it the receiver is silent, and the
      // latency timer could answer first.
      testing::internal::CaptureStderr();
      b.syncfifo();
      p.start(b, 8, 200);
      b.run(0.5);
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "rxemu: replay: end of " + g.path + " after 7 records\n");
      ASSERT_EQ(p.kept.size(), records.size()) << "the records, and then nothing";
      for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(i);
        if (records[i].size() > 512) {
          EXPECT_EQ(p.kept_status[i], LIBUSB_TRANSFER_OVERFLOW);
          EXPECT_TRUE(p.kept[i].empty());
        } else {
          EXPECT_EQ(p.kept_status[i], LIBUSB_TRANSFER_COMPLETED);
          EXPECT_EQ(p.kept[i], records[i]);
        }
      }
      EXPECT_EQ(rxemu::current_stats().timeouts, 0u);
      EXPECT_EQ(p.in_flight, 8);
      std::vector<std::string> ends = rxemu::exchange("replay");
      ASSERT_EQ(ends.size(), 2u);
      EXPECT_NE(ends[0].find("\"state\":\"start\""), std::string::npos) << ends[0];
      EXPECT_NE(ends[1].find("\"state\":\"end\",\"sent\":7"), std::string::npos) << ends[1];
    }

  // A burst after the end: the requests pending in it time out.
  rxemu::settings s;
  s.configured = true;
  s.unpaced = true;
  s.replay_path = f.path;
  s.faults = "timeouts=0.3:0.5";
  ASSERT_TRUE(rxemu::reset(s));
  bridge b;
  ASSERT_TRUE(b.open(0));
  pool p;
  testing::internal::CaptureStderr();
  b.syncfifo();
  p.start(b, 8, 100);
  EXPECT_TRUE(b.run_until([&] { return p.statuses[LIBUSB_TRANSFER_TIMED_OUT] > 0; }, 5.0));
  testing::internal::GetCapturedStderr();
  EXPECT_GE(rxemu::clock(), 0.3) << "no time-out before the burst";
}

// Paced, a record leaves once the receiver would have made its bytes: 510
// stream bytes a packet at rate x 8202 / 512 bytes a second.
TEST(Replay, PacedAtTheSampleRate) {
  const double rate = 250e3;
  const double byte_rate = rate * rxemu::frame_bytes / 512;
  std::vector<record> records(2000, packet(512, 5));
  file f(capture_bytes(records));
  ASSERT_TRUE(start_replay(f.path, false, false, rate));
  bridge b;
  ASSERT_TRUE(b.open(0));
  pool p;
  p.start(b);
  b.syncfifo();
  const double started = rxemu::clock();
  const double expected = 2000 * 510 / byte_rate;  // 0.255 s
  b.run(expected * 0.5);
  // Half the time, about half the records; none sooner than their bytes.
  // The bound is taken at the time the count is read: a loaded host returns
  // from its wait later than asked, and the stream goes on meanwhile.
  const double elapsed = rxemu::clock() - started;
  const double sent = double(p.data_lengths().size());
  EXPECT_LE(sent, elapsed * byte_rate / 510 + 20) << "after " << elapsed << " s";
  EXPECT_GE(sent, 600);
  b.run(expected * 0.5 + 0.1);
  EXPECT_EQ(p.data_lengths().size(), 2000u);
}

// Looped, the file starts again after its last record.
TEST(Replay, LoopsWhenAsked) {
  const std::vector<record> records = {packet(512, 1), packet(200, 2), packet(40, 3)};
  file f(capture_bytes(records));
  ASSERT_TRUE(start_replay(f.path, true, true));
  bridge b;
  pool p;
  p.keep = true;
  ASSERT_TRUE(stream_for(b, p, 0.05, 4, 200));
  ASSERT_GE(p.kept.size(), 10u);
  for (size_t i = 0; i < 10; i++) {
    EXPECT_EQ(p.kept[i], records[i % 3]) << i;
    EXPECT_EQ(p.kept_status[i], LIBUSB_TRANSFER_COMPLETED) << i;
  }
  EXPECT_FALSE(rxemu::exchange("replay").empty());
}

// What is no capture is refused with the reason, and the model runs without it.
TEST(Replay, RefusesWhatIsNoCapture) {
  struct Case {
    const char *name;
    std::string content;
    const char *reason;
  } cases[] = {
      {"empty", "", "an empty file"},
      {"text", "seconds=3.0 frames=1\n", "not a capture file (it does not begin with VZCAPTUR)"},
      {"short header", "VZCAPTUR\x01", "not a capture file"},
      {"a later version", capture_bytes({packet(512, 1)}, 3, 24),
       "capture version 3, this emulator reads versions 1 and 2"},
      {"version 0", capture_bytes({packet(512, 1)}, 0),
       "capture version 0, this emulator reads versions 1 and 2"},
      {"version 2 without its start time", capture_bytes({packet(512, 1)}, 2, 16),
       "its header size 16 is less than the 24 bytes of version 2"},
      {"a header alone", capture_bytes({}), "no record after its header"},
      {"a header and a record cut short", capture_bytes({packet(512, 1)}).substr(0, 16 + 2 + 100),
       "no whole record after its header"},
      {"a record of length 0", capture_bytes({packet(512, 1), packet(0, 0), packet(512, 2)}),
       "record 2 (at byte 530) has length 0; a record holds 1 to 65535 bytes"},
      {"header past the end", capture_bytes({}, 1, 16).substr(0, 10) + std::string("\x00\x01", 2) + "0000",
       "its header size 256 does not fit the file"},
      {"header shorter than its fields",
       capture_bytes({packet(512, 1)}).replace(10, 2, std::string("\x0c\x00", 2)),
       "its header size 12 is less than the 16 bytes of version 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    file f(c.content);
    std::string error;
    EXPECT_FALSE(start_replay(f.path, true, false, 1e6, &error));
    EXPECT_EQ(error.rfind("RXEMU_REPLAY: " + f.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(start_replay("/nonexistent/capture.vzc", true, false, 1e6, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(start_replay("/tmp", true, false, 1e6, &error));
  EXPECT_EQ(error, "RXEMU_REPLAY: /tmp: a directory, not a capture file");
  // Neither a device node nor a FIFO is read. The test holds both ends of
  // its FIFO, so that an open of it would not wait for a writer.
  EXPECT_FALSE(start_replay("/dev/null", true, false, 1e6, &error));
  EXPECT_EQ(error, "RXEMU_REPLAY: /dev/null: not a regular file (a capture is replayed from a file)");
  char dir[] = "/tmp/rxemu-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/capture.vzc";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int both = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(both, 0);
  EXPECT_FALSE(start_replay(fifo, true, false, 1e6, &error));
  EXPECT_EQ(error, "RXEMU_REPLAY: " + fifo + ": not a regular file (a capture is replayed from a file)");
  close(both);
  unlink(fifo.c_str());
  rmdir(dir);
}

// A file cut inside its last record (a writer killed mid-write): the whole
// records go out, the cut one is left out, with one warning.
TEST(Replay, DropsATruncatedLastRecordWithOneWarning) {
  const std::vector<record> records = {packet(512, 1), packet(512, 2), packet(512, 3)};
  for (size_t cut : {size_t(1), size_t(2), size_t(100)}) {
    SCOPED_TRACE(cut);
    std::string content = capture_bytes(records);
    content.resize(content.size() - 514 + cut);
    file f(content);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start_replay(f.path, true));
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(err, "rxemu: RXEMU_REPLAY: " + f.path + ": the last record is cut short (" +
                       std::to_string(cut) + " bytes at the end of the file); it is left out\n");
    bridge b;
    pool p;
    p.keep = true;
    ASSERT_TRUE(stream_for(b, p, 0.3, 4, 100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rxemu: replay: end of " + f.path + " after 2 records\n");
    ASSERT_EQ(p.kept.size(), 2u);
    EXPECT_EQ(p.kept[0], records[0]);
    EXPECT_EQ(p.kept[1], records[1]);
  }
}

}  // namespace
