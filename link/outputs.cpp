// SPDX-License-Identifier: MIT
// virazodi-link's checks of its files and of channel A, before anything is
// opened (link/outputs.h).
#include "link/outputs.h"

#include "recording/sigmf.h"
#include "usb/shown.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A file by what it is, not by how it is named: its device and inode, or,
// for one not made yet, its directory's and its name.
struct identity {
  bool exists = false;
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // for one that does not exist
};

identity identity_of(const std::string &path) {
  identity id;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.regular = S_ISREG(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  id.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (stat(dir.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

bool same(const identity &a, const identity &b) {
  return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

struct named {
  std::string path;
  identity id;
  bool recording;  // a file of a recording (an existing one is replaced only with --replace)
};

void refuse(const std::string &text) { fprintf(stderr, "virazodi-link: %s\n", text.c_str()); }

}  // namespace

bool outputs_acceptable(const link_options &opts) {
  // The recording's name (BASE's last part) is the text the files hold.
  const char *slash = opts.sigmf != nullptr ? strrchr(opts.sigmf, '/') : nullptr;
  if (opts.sigmf != nullptr && !sigmf_utf8(slash != nullptr ? slash + 1 : opts.sigmf)) {
    refuse("--sigmf: the name is not valid UTF-8, and the SigMF files hold it as JSON text");
    return false;
  }
  std::vector<named> inputs, outputs;
  const bool live = opts.convert == nullptr && !opts.list;
  if (live && !opts.no_config) inputs.push_back({config_file, identity_of(config_file), false});
  if (opts.convert != nullptr) inputs.push_back({opts.convert, identity_of(opts.convert), false});
  if (opts.capture != nullptr && strcmp(opts.capture, "-") != 0) {
    outputs.push_back({opts.capture, identity_of(opts.capture), true});
  } else if (opts.capture != nullptr) {
    // The stream into standard output, and that into a file.
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      identity id;
      id.exists = id.regular = true;
      id.dev = st.st_dev;
      id.ino = st.st_ino;
      outputs.push_back({"standard output", id, false});
    }
  }
  if (opts.sigmf != nullptr)
    for (int k = 0; k < sigmf_files; k++) {
      const std::string path = sigmf_file_name(opts.sigmf, k);
      outputs.push_back({path, identity_of(path), true});
    }
  for (size_t i = 0; i < outputs.size(); i++) {
    for (const named &in : inputs)
      if (in.id.exists && same(outputs[i].id, in.id)) {
        refuse(shown(outputs[i].path) + " is " + shown(in.path) +
               ", which the run reads: it is not written over");
        return false;
      }
    for (size_t j = 0; j < i; j++)
      if (same(outputs[i].id, outputs[j].id)) {
        refuse(shown(outputs[i].path) + " and " + shown(outputs[j].path) +
               " are the same file: each output needs its own");
        return false;
      }
  }
  if (!opts.replace)
    for (const named &out : outputs)
      if (out.recording && out.id.exists && out.id.regular) {
        refuse(shown(out.path) + " exists: an earlier recording is replaced only with --replace");
        return false;
      }
  return true;
}
