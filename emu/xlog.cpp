// SPDX-License-Identifier: MIT
// The exchange log: one JSON object per line, buffered in memory and written
// out about once a second, so that logging costs the streaming path nothing
// (there is no line per packet). The lines are also kept for the tests.
#include "xlog.h"
#include "model.h"

#include "usb/shown.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rxemu {

namespace {

constexpr size_t buffer_size = 1 << 18;
constexpr size_t record_limit = 100000;

struct log_state {
  FILE *file = nullptr;
  std::string path;
  std::array<char, buffer_size> buffer{};
  size_t used = 0;
  std::vector<std::string> record;
};

// A plain global: it must outlive the exit handler that writes the last
// stats line, which a function-local static would not.
log_state the_log;

}  // namespace

void log_open(const std::string &path) {
  log_state &s = the_log;
  log_flush();
  if (s.file != nullptr) fclose(s.file);
  s.file = nullptr;
  if (!path.empty()) {
    s.path = path;
    s.file = fopen(path.c_str(), "w");
    if (s.file == nullptr)
      fprintf(stderr, "rxemu: cannot write the exchange log %s: %s\n", shown(path).c_str(), strerror(errno));
  }
}

void log_clear() { the_log.record.clear(); }

void log_flush() {
  log_state &s = the_log;
  if (s.file != nullptr && s.used > 0) {
    // A log that cannot be written (a full disk, /dev/full) is said once,
    // and no more is tried: the run goes on without it.
    if (fwrite(s.buffer.data(), 1, s.used, s.file) != s.used || fflush(s.file) != 0) {
      fprintf(stderr, "rxemu: cannot write the exchange log %s: %s; it ends here\n", shown(s.path).c_str(),
              strerror(errno));
      fclose(s.file);
      s.file = nullptr;
    }
  }
  s.used = 0;
}

void log_line(const char *fmt, ...) {
  log_state &s = the_log;
  char head[48];
  int head_len = snprintf(head, sizeof head, "{\"t\":%.6f,", model_now());
  char body[1024];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(body, sizeof body, fmt, args);
  va_end(args);
  std::string line(head, size_t(head_len));
  if (n < int(sizeof body)) {
    line.append(body, size_t(n));
  } else {
    std::string big(size_t(n) + 1, '\0');
    va_start(args, fmt);
    vsnprintf(big.data(), big.size(), fmt, args);
    va_end(args);
    line.append(big.data(), size_t(n));
  }
  line += '}';
  if (s.record.size() < record_limit) s.record.push_back(line);
  line += '\n';
  if (s.file == nullptr) return;
  if (s.used + line.size() > s.buffer.size()) log_flush();
  if (line.size() > s.buffer.size()) {
    fwrite(line.data(), 1, line.size(), s.file);
    return;
  }
  memcpy(s.buffer.data() + s.used, line.data(), line.size());
  s.used += line.size();
}

std::vector<std::string> exchange() { return the_log.record; }

std::vector<std::string> exchange(const char *ev) {
  std::string key = std::string("\"ev\":\"") + ev + "\"";
  std::vector<std::string> out;
  for (const std::string &l : the_log.record)
    if (l.find(key) != std::string::npos) out.push_back(l);
  return out;
}

void flush_log() { log_flush(); }

// The twin, on purpose, of the program's JSON string writer (recording/sigmf.cpp):
// the emulator keeps its own code and shares none with the program.
std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string hex_bytes(const unsigned char *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

}  // namespace rxemu
