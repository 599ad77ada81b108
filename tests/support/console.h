// SPDX-License-Identifier: MIT
// What the end-to-end tests read: the program's console as lines (with its
// "N lost packets!" lines), and the fields of the emulator's exchange log
// (one JSON object per line), with the lost-frame lines that the log's runs
// of frames lost whole must give.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vz_test {

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every wanted line appears as a whole line, in this order (other lines may
// come in between).
inline ::testing::AssertionResult lines_in_order(const std::string &text,
                                                 const std::vector<std::string> &wanted) {
  std::vector<std::string> lines = lines_of(text);
  size_t at = 0;
  for (const std::string &w : wanted) {
    while (at < lines.size() && lines[at] != w) at++;
    if (at == lines.size())
      return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\"";
    at++;
  }
  return ::testing::AssertionSuccess();
}

// The value of "key" in one line of the exchange log ("" if absent), a
// string without its quotes.
inline std::string field(const std::string &line, const std::string &key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + key + "\":(\"[^\"]*\"|[^,}]*)"))) return "";
  std::string v = m[1];
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The lines of an exchange log (its text) whose "ev" is `ev`, in order.
inline std::vector<std::string> events_of(const std::string &log_text, const std::string &ev) {
  std::vector<std::string> out;
  for (const std::string &line : lines_of(log_text))
    if (field(line, "ev") == ev) out.push_back(line);
  return out;
}

inline long long number(const std::string &line, const std::string &key) {
  std::string v = field(line, key);
  return v.empty() ? -1 : std::stoll(v);
}

// The NAME=value pairs of a summary line (the link tool's last line).
inline std::map<std::string, std::string> pairs_of(const std::string &line) {
  std::map<std::string, std::string> kv;
  static const std::regex pair("([a-z][a-z0-9_]*)=([^ ]+)");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it)
    kv[(*it)[1]] = (*it)[2];
  return kv;
}

// The counts of the program's "%d lost packets!" lines, in order.
inline std::vector<long> lost_lines(const std::string &out) {
  std::vector<long> counts;
  static const std::regex lost("^([0-9]+) lost packets!$");
  for (const std::string &line : lines_of(out)) {
    std::smatch m;
    if (std::regex_match(line, m, lost)) counts.push_back(std::stol(m[1]));
  }
  return counts;
}

inline std::string show(const std::vector<long> &v, size_t most = 40) {
  std::string s = "[";
  for (size_t i = 0; i < v.size() && i < most; i++) {
    if (i) s += ' ';
    s += std::to_string(v[i]);
  }
  if (v.size() > most) s += " ... (" + std::to_string(v.size()) + " in all)";
  return s + "]";
}

// The lines a paced run should show: one per run of frames the receiver lost
// whole, as the next frame's 12-bit counter reveals it.
inline std::vector<long> lost_from_log(const std::vector<std::string> &drops) {
  std::vector<long> lines;
  long long run_first = -1, run_last = -1;
  auto close_run = [&] {
    if (run_first < 0) return;
    long long before = run_first == 0 ? 0 : run_first - 1;  // the counter check starts from 0
    long d = long((run_last + 1 - before) & 0xFFF);
    if (d > 1) lines.push_back(d - 1);
    run_first = -1;
  };
  for (const std::string &line : drops) {
    long long first = number(line, "first"), last = number(line, "last");
    // A long run is cut into pieces at each stats line.
    if (run_first >= 0 && first == run_last + 1) {
      run_last = last;
      continue;
    }
    close_run();
    run_first = first, run_last = last;
  }
  close_run();
  return lines;
}

// The program's lost-frame lines against the runs of the log: the same, but
// for the very last run, which the program reports only if the frame after it
// reached it before the end (a drop logged as the run stopped, or a frame
// still on its way at q, is a run no counter revealed yet).
inline ::testing::AssertionResult lost_as_logged(const std::vector<long> &got,
                                                 const std::vector<std::string> &drops) {
  const std::vector<long> logged = lost_from_log(drops);
  if (got == logged ||
      (got.size() + 1 == logged.size() && std::equal(got.begin(), got.end(), logged.begin())))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "reported " << show(got) << ", the receiver lost " << show(logged);
}

// The kernel's usbfs memory limit as the programs' lines give it: "16 MiB",
// "0 MiB, no limit", or the default where /sys does not say.
inline std::string usbfs_limit_text() {
  std::ifstream f("/sys/module/usbcore/parameters/usbfs_memory_mb");
  unsigned long mb = 0;
  if (!(f >> mb)) return "not readable here; 16 MiB unless set otherwise";
  return std::to_string(mb) + " MiB" + (mb == 0 ? ", no limit" : "");
}

// Why a tuning command was refused when a pool fills that limit.
inline std::string usbfs_full_text() {
  return "the kernel's usbfs memory limit (/sys/module/usbcore/parameters/usbfs_memory_mb: " +
         usbfs_limit_text() + ") has no room left beside the stream";
}

}  // namespace vz_test
