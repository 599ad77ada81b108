// What the end-to-end tests read: the program's console as lines, and the
// fields of the emulator's exchange log (one JSON object per line).
#pragma once

#include <gtest/gtest.h>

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

}  // namespace vz_test
