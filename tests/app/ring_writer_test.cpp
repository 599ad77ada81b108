// SPDX-License-Identifier: MIT
// The ring writer on a file that cannot grow (the file size limit stands in
// for a full disk): the file ends after its last whole record, and every
// byte put is either in the file or counted as not written, to the byte.
#include "recording/ring_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A record: two bytes of its length (little-endian), then that many bytes.
size_t record_size(const unsigned char *head) { return 2 + (size_t(head[0]) | size_t(head[1]) << 8); }

struct outcome {
  long long written = -1, unwritten = -1, file = -1;
  int end = -1;
};

// In a child, whose file size limit is `limit` bytes: `count` records of
// 2 + `payload` bytes put, then the writer started and closed.
outcome write_capped(const std::string &path, rlim_t limit, int count, size_t payload) {
  int to_parent[2];
  if (pipe(to_parent) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(to_parent[0]);
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(10);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) _exit(11);
    auto *w = new ring_writer;
    if (!ring_open(*w, fd, "capped", size_t(1) << 20, record_size, 2)) _exit(12);
    std::vector<unsigned char> head = {uint8_t(payload & 0xFF), uint8_t(payload >> 8)};
    std::vector<unsigned char> body(payload, 0x5a);
    for (int i = 0; i < count; i++) ring_put(*w, head.data(), head.size(), body.data(), body.size());
    ring_start(*w);
    const ring_totals t = ring_close(*w);
    struct stat st {};
    stat(path.c_str(), &st);
    char line[128];
    const int n = snprintf(line, sizeof line, "%llu %llu %lld %d", (unsigned long long)t.written,
                           (unsigned long long)t.unwritten, (long long)st.st_size, int(t.end));
    if (write(to_parent[1], line, size_t(n)) != n) _exit(13);
    _exit(0);
  }
  close(to_parent[1]);
  char line[128] = {};
  size_t got = 0;
  for (ssize_t n; got < sizeof line - 1 && (n = read(to_parent[0], line + got, sizeof line - 1 - got)) > 0;)
    got += size_t(n);
  close(to_parent[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  outcome o;
  if (sscanf(line, "%lld %lld %lld %d", &o.written, &o.unwritten, &o.file, &o.end) != 4) return {};
  return o;
}

TEST(RingWriter, AFileThatCannotGrowEndsAfterAWholeRecordAndCountsTheRest) {
  char dir[] = "/tmp/vz-ring-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/capped.vzc";
  struct Case {
    rlim_t limit;
    int count;
    size_t payload;
  } cases[] = {
      {50 * 512 + 100, 200, 510},  // the limit falls inside a record
      {50 * 512, 200, 510},        // on a record's end
      {300, 20, 510},              // inside the first record: nothing is whole
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const outcome o = write_capped(path, c.limit, c.count, c.payload);
    const long long record = 2 + (long long)c.payload, put = c.count * record;
    EXPECT_EQ(o.end, int(ring_end::failed));
    EXPECT_EQ(o.file, (long long)c.limit / record * record) << "the file ends after its last whole record";
    EXPECT_EQ(o.written, o.file) << "what is counted as written is in the file";
    EXPECT_EQ(o.written + o.unwritten, put) << "every byte put is written or counted as not written";
  }
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
