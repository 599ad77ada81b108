// SPDX-License-Identifier: MIT
// A value the user gave (a serial number, a path, an option's argument) as
// a console line shows it: each control character as an escape (\n, \r, \t,
// or \xHH, DEL too), so that the line stays one line and no terminal
// sequence in the value reaches the terminal; every other byte as it is.
#pragma once

#include <string>

std::string shown(const char *value);
