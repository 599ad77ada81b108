// SPDX-License-Identifier: MIT
// The helper tools' command lines over the project's parser: each row says
// where its value goes, so a tool has one table and no store of its own.
// Every option has a long name only.
#pragma once

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "session/command_line.h"

enum class tool_value { text, number, whole, flag, list };

struct tool_row {
  const char *long_name;
  const char *argument;  // null for a flag
  const char *help;
  tool_value kind;
  void *to;  // std::string, double, int, bool, or std::vector<std::string> for a list
};

// The parser's rows of a tool's table: ids are the positions + 1.
inline std::vector<option_row> tool_option_rows(std::span<const tool_row> rows) {
  std::vector<option_row> out;
  for (size_t i = 0; i < rows.size(); i++)
    out.push_back(option_row{int(i + 1), rows[i].long_name, rows[i].argument, rows[i].help});
  return out;
}

inline parse_result parse_tool_line(const char *name, std::span<const tool_row> rows, int argc, char **argv) {
  const std::vector<option_row> options = tool_option_rows(rows);
  auto store = [](int id, const char *arg, void *user, parse_result & /*r*/) {
    const tool_row &row = static_cast<const tool_row *>(user)[id - 1];
    switch (row.kind) {
      case tool_value::text:
        *static_cast<std::string *>(row.to) = arg;
        break;
      case tool_value::number:
        *static_cast<double *>(row.to) = std::atof(arg);
        break;
      case tool_value::whole:
        *static_cast<int *>(row.to) = std::atoi(arg);
        break;
      case tool_value::flag:
        *static_cast<bool *>(row.to) = true;
        break;
      case tool_value::list:
        static_cast<std::vector<std::string> *>(row.to)->emplace_back(arg);
        break;
    }
    return true;
  };
  return parse_command_line(command_line{name, options, store, const_cast<tool_row *>(rows.data())}, argc,
                            argv);
}

// The option lines of a tool's usage, appended to text.
inline void tool_usage(std::span<const tool_row> rows, char *text, size_t size) {
  const std::vector<option_row> options = tool_option_rows(rows);
  command_option_lines(options, text, size);
}
