// SPDX-License-Identifier: MIT
// The fuzz targets' scratch file: one name in a folder of the target's own
// under $TMPDIR (or /tmp), both removed when the target ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_file {

inline std::string folder, path;

inline void remove_both() {
  unlink(path.c_str());
  rmdir(folder.c_str());
}

// Makes the folder TARGET.XXXXXX and names NAME in it; aborts if it cannot.
inline void make(const char *target, const char *name) {
  const char *tmp = std::getenv("TMPDIR");
  folder = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" + target + ".XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path = folder + "/" + name;
  std::atexit(remove_both);
}

}  // namespace fuzz_file
