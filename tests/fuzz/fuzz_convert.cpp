// SPDX-License-Identifier: MIT
// virazodi-link --convert end to end on arbitrary files: the capture in, the
// four data files, the four meta files and the collection out, checked
// against the tests' reader of the format and their frame oracle.
//
// - A file that the converter takes is made into a recording whose data
//   files hold exactly the channels of the frames a host may hand on (4099
//   words, the stream going on with a sync pair right after; the same
//   counter again is no frame), in order, up to a record whose length no
//   bridge gives or a last record cut short.
// - Every meta file and the collection is one JSON text; each meta file
//   gives its data file's SHA-512, the collection each meta file's.
// - The writer is opened and closed again for every input, in one process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "link/link.h"
#include "recording/sha512.h"
#include "recording/sigmf_writer.h"
#include "support/stream_oracle.h"

namespace {

std::string base;
sigmf_writer writer;

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "fuzz_convert: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string read_all(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot read", path);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

std::string sha512_of(const std::string &s) {
  sha512_state h;
  sha512_init(h);
  sha512_update(h, s.data(), s.size());
  char hex[129];
  sha512_hex(h, hex);
  return hex;
}

// A JSON text, by the grammar alone.
struct json {
  const std::string &s;
  size_t i = 0;
  void blank() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) i++;
  }
  bool lit(const char *w) {
    const size_t n = std::strlen(w);
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    for (i++; i < s.size(); i++) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return false;
      if (c == '\\') i++;
    }
    return false;
  }
  bool number() {
    const size_t at = i;
    if (i < s.size() && s[i] == '-') i++;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == 'e' ||
                            s[i] == 'E' || s[i] == '+' || s[i] == '-'))
      i++;
    return i > at;
  }
  bool value() {
    blank();
    if (i >= s.size()) return false;
    if (s[i] == '{' || s[i] == '[') {
      const char close = s[i] == '{' ? '}' : ']';
      const bool object = s[i] == '{';
      i++;
      blank();
      if (i < s.size() && s[i] == close) return ++i, true;
      for (;;) {
        blank();
        if (object) {
          if (!string()) return false;
          blank();
          if (i >= s.size() || s[i++] != ':') return false;
        }
        if (!value()) return false;
        blank();
        if (i < s.size() && s[i] == ',') {
          i++;
          continue;
        }
        return i < s.size() && s[i++] == close;
      }
    }
    if (s[i] == '"') return string();
    return lit("true") || lit("false") || lit("null") || number();
  }
  bool whole() {
    if (!value()) return false;
    blank();
    return i == s.size();
  }
};

// Channel 1's samples of a frame as the data file holds them.
void append_channel1(std::string &out, const std::vector<uint16_t> &w) {
  for (int k = 0; k < 512; k++) {
    const uint16_t im = w[size_t(3 + 8 * k)], re = w[size_t(4 + 8 * k)];
    out += char(re & 0xFF), out += char(re >> 8), out += char(im & 0xFF), out += char(im >> 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_file::make("fuzz_convert", "capture.vzc");
  base = fuzz_file::folder + "/rec";
  std::atexit([] {
    for (int k = 0; k < sigmf_files; k++) unlink(sigmf_file_name(base, k).c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    FILE *f = std::fopen(fuzz_file::path.c_str(), "wb");
    if (f == nullptr) fail("cannot write the input");
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  capture_info info;
  if (!convert_check(fuzz_file::path.c_str(), &info)) return 0;

  // What the converter must hand on: the records up to the first one no
  // bridge gives, through the frame oracle.
  vz_test::stream_oracle ref;
  std::string expected;
  ref.on_whole = [&](const std::vector<uint16_t> &w) { append_channel1(expected, w); };
  for (size_t at = info.header_size; at + 2 <= size;) {
    const size_t n = size_t(data[at] | data[at + 1] << 8);
    if (n == 0 || n > 512 || size - at - 2 < n) break;
    ref.transfer(data + at + 2, int(n));
    at += 2 + n;
  }
  ref.finish();

  sigmf_settings settings;
  settings.recording.name = "rec";
  settings.recording.recorder = "fuzz_convert";
  settings.recording.tuned = (size & 1) != 0;
  settings.recording.frequency = 10e6;
  settings.replace = true;
  settings.wait_when_full = true;
  settings.ring_size = size_t(1) << 20;
  settings.start_time = info.start_time;
  settings.end_time = info.end_time;
  if (!sigmf_open(writer, base.c_str(), settings)) fail("the recording cannot be opened");
  frame_guard_settings guard;
  guard.clock = false;
  link_reset(false, guard);
  link_record(&writer);
  sigmf_start(writer);
  convert_run(fuzz_file::path.c_str());
  const sigmf_totals t = sigmf_close(writer);
  if (!t.metadata || t.error != 0) fail("the recording is not whole");

  if (read_all(sigmf_file_name(base, 0)) != expected)
    fail("channel 1 is not the frames a host may hand on", std::to_string(ref.whole_counters.size()));
  std::string meta_hash[sigmf_channels];
  for (int c = 0; c < sigmf_channels; c++) {
    const std::string data_file = read_all(sigmf_file_name(base, c));
    if (data_file.size() != expected.size()) fail("the channels differ in length");
    const std::string meta = read_all(sigmf_file_name(base, sigmf_channels + c));
    json j{meta};
    if (!j.whole()) fail("a meta file is not JSON", meta.substr(0, 200));
    if (meta.find("\"core:sha512\": \"" + sha512_of(data_file) + "\"") == std::string::npos)
      fail("a meta file's hash is not its data file's");
    meta_hash[c] = sha512_of(meta);
  }
  const std::string collection = read_all(sigmf_file_name(base, sigmf_files - 1));
  json j{collection};
  if (!j.whole()) fail("the collection is not JSON");
  for (int c = 0; c < sigmf_channels; c++)
    if (collection.find("\"hash\": \"" + meta_hash[c] + "\"") == std::string::npos)
      fail("the collection's hash is not the meta file's");
  return 0;
}
