// SPDX-License-Identifier: MIT
// The emulator's reader of capture files (emu/replay.cpp) on arbitrary files,
// record for record against the reader the tests take from the format's
// description (tests/support/capture_file.h).
//
// - A file is replayed exactly when it is a capture of version 1 or 2 with at
//   least one record and no record of length 0; anything else is refused
//   with a reason.
// - A replayed file gives its whole records, in order and byte for byte,
//   and then is through; a last record cut short is left out, with a
//   warning exactly then.
// - Its end is the one line "rxemu: replay: end of FILE after N records".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/replay.h"
#include "fuzz_file.h"
#include "support/capture_file.h"

namespace {

int end_line_fd = -1;  // the end line goes here, to be read back

[[noreturn]] void fail(const char *what, size_t record, const std::string &detail = "") {
  std::fprintf(stderr, "fuzz_replay: %s (record %zu) %s\n", what, record, detail.c_str());
  std::abort();
}

// What the replay's last take writes on stderr, caught in a memory file.
std::string take_last(std::vector<uint8_t> *record) {
  std::fflush(stderr);
  const int saved = dup(2);
  ftruncate(end_line_fd, 0);
  lseek(end_line_fd, 0, SEEK_SET);
  dup2(end_line_fd, 2);
  rxemu::replay_take(record->data());
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text(256, '\0');
  const ssize_t n = pread(end_line_fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_file::make("fuzz_replay", "capture.vzc");
  end_line_fd = memfd_create("fuzz_replay_end_line", 0);
  if (end_line_fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = std::fopen(fuzz_file::path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::perror("fuzz_replay: writing the capture file");
    std::abort();
  }
  const vz_test::capture_file ref =
      vz_test::parse_capture(std::string(reinterpret_cast<const char *>(data), size));
  bool empty_record = false;
  for (const auto &r : ref.records) empty_record = empty_record || r.empty();
  const bool replayable =
      ref.ok && (ref.version == 1 || ref.version == 2) && !ref.records.empty() && !empty_record;

  std::string error, warning;
  const bool loaded = rxemu::replay_load(fuzz_file::path, false, &error, &warning);
  if (loaded != replayable)
    fail(loaded ? "a file that is no capture was taken" : "a capture was refused", 0, error);
  if (!loaded) {
    if (error.empty()) fail("a refusal without a reason", 0);
    return 0;
  }
  if (warning.empty() == ref.truncated)
    fail("the warning of a cut last record does not match the file", 0, warning);

  rxemu::replay_begin(0, 16e6);
  std::vector<uint8_t> got(65536);
  for (size_t i = 0; i < ref.records.size(); i++) {
    if (!rxemu::replay_sending()) fail("the replay ended before its last record", i);
    const int n = rxemu::replay_length();
    if (n != int(ref.records[i].size())) fail("a record's length differs", i, std::to_string(n));
    if (!(rxemu::replay_due() >= 0)) fail("a record is due before the start", i);
    std::string said;
    if (i + 1 < ref.records.size())
      rxemu::replay_take(got.data());
    else
      said = take_last(&got);
    if (std::memcmp(got.data(), ref.records[i].data(), size_t(n)) != 0) fail("a record's bytes differ", i);
    if (i + 1 == ref.records.size() && said != "rxemu: replay: end of " + fuzz_file::path + " after " +
                                                   std::to_string(ref.records.size()) + " records\n")
      fail("the end line is not as it should be", i, said);
  }
  if (rxemu::replay_sending() || rxemu::replay_length() != 0)
    fail("the replay goes on past its last record", ref.records.size());
  rxemu::replay_unload();
  return 0;
}
