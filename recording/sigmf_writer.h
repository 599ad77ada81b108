// SPDX-License-Identifier: MIT
// The SigMF writer: a value that one recording owns from sigmf_open to
// sigmf_close. Whole frames from the USB path go into a bounded ring of frame
// slots that a writer thread of its own empties, channel by channel, into the
// four data files, hashing what reaches each. The meta files and the
// collection are kept true while the run goes on (from the first frame, at
// each new segment and at least once a second), so that a run that is killed
// leaves a recording that says what it holds; their room on the disk grows
// ahead of the data, so that a disk that fills still takes them whole.
#pragma once

#include "recording/sha512.h"
#include "recording/sigmf.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A meta file or the collection: the file readers open, and a hidden spare
// beside it. Each new text goes into the spare, which then takes the file's
// name in one step (the two names are exchanged), so that the file is always
// one whole text; both have their room set aside on the disk.
struct sigmf_text_file {
  std::string path, spare_path;
  int fd = -1, spare_fd = -1;
  size_t room = 0;          // set aside in each of the two
  size_t length = 0;        // of the text in the file
  size_t spare_length = 0;  // of the text in the spare
  bool exchange = true;     // the file system exchanges names; otherwise the file is rewritten in place
};

// What is missing before the next frame written: frames lost on the link,
// left out, or not taken in time by the ring.
struct slot_gap {
  uint64_t lost = 0, left_out = 0, unwritten = 0;
  bool count_known = true;
};

struct sigmf_writer {
  bool open = false;
  bool started = false;  // the writer thread runs
  sigmf_settings settings;
  std::string base;
  int data_fd[sigmf_channels] = {-1, -1, -1, -1};
  sigmf_text_file meta[sigmf_channels];
  sigmf_text_file collection;
  std::vector<std::string> created;  // files this writer made, removed when the open fails
  // Files made under a hidden name until sigmf_publish: {staged, own name}.
  std::vector<std::pair<std::string, std::string>> staged;
  bool staging = false;               // during sigmf_stage
  std::vector<std::string> replaced;  // an earlier recording, under a staged name, removed at the close
  // The ring: the slots' heads, then each channel's samples of every slot,
  // one after the other as its data file takes them.
  unsigned char *ring = nullptr;
  size_t ring_bytes = 0;
  uint64_t slots = 0;
  size_t areas = 0;  // where the samples begin
  size_t words = 0;  // converting: where the frames' words begin (0: not kept)
  std::thread thread;
  std::atomic<uint64_t> head{0};  // slots, written by the producer
  std::atomic<uint64_t> tail{0};  // slots, written by the writer
  std::atomic<bool> closing{false};
  std::atomic<bool> finished{false};
  std::atomic<int> error{0};
  // The producer's.
  slot_gap pending;              // since the last frame written
  uint64_t offered = 0;          // frames offered to the recording
  uint64_t offered_through = 0;  // the stream's frames up to the last one offered
  double first_time = -1;        // when the first frame's first sample was taken (seconds since the epoch)
  std::atomic<bool> first_known{false};
  // The writer's; read after it ended.
  std::vector<sigmf_segment> segments;
  uint64_t frames_in[sigmf_channels] = {};
  bool failed[sigmf_channels] = {};
  sha512_state hash[sigmf_channels];
  uint64_t frames_taken = 0;  // slots taken from the ring, the sample index of the next
  int64_t texts_ns = 0;       // when the meta files were last written (CLOCK_MONOTONIC)
  // Set before sigmf_close: every gap's count is known after all (a
  // conversion whose capture's length in time leaves no room for a hidden
  // turn of the counter).
  bool counts_known = false;
  size_t texts_segments = 0;  // the segments they list
};

// Before anything is opened: BASE's directory takes the files, and no file of
// the recording exists (unless settings.replace). False, with one line on
// standard error, when not. Nothing is created.
bool sigmf_check(const char *base, const sigmf_settings &settings);
// Creates the four data files, the four meta files and the collection, and
// the ring; the meta files' room is set aside now. False, with one line on
// standard error, when BASE's directory does not exist or cannot be written,
// or a file of the recording exists and settings.replace is not set; what it
// created by then is removed.
bool sigmf_open(sigmf_writer &w, const char *base, const sigmf_settings &settings);
// As sigmf_open, but a regular file of the recording is made under a hidden
// name beside its own, and an existing one is not touched yet: made before
// the stream starts (the USB path never waits for the disk), and given its
// name by sigmf_publish once the stream is there. A run that never publishes
// discards them, and leaves every file as it was.
bool sigmf_stage(sigmf_writer &w, const char *base, const sigmf_settings &settings);
// The staged files take their own names (an existing recording is replaced
// only with settings.replace). Before sigmf_start. False, with one line on
// standard error, when a name cannot be taken; sigmf_discard then.
bool sigmf_publish(sigmf_writer &w);
// Undoes an open whose run does not start: the files it made are removed.
void sigmf_discard(sigmf_writer &w);
// The writer thread starts; signals stay with the calling thread.
void sigmf_start(sigmf_writer &w);
// One whole frame (4099 words) at its place in the stream: into the ring,
// never waiting (unless converting). A frame that does not fit is left out
// and counted.
void sigmf_frame(sigmf_writer &w, const uint16_t *words, const sigmf_place &place);
// A data file could not be written (a full disk): the run ends, as it does
// for the capture file.
bool sigmf_failed(const sigmf_writer &w);
// Empties the ring into the data files, then writes the meta files and the
// collection with what reached each data file. The writer can be opened
// again after it.
sigmf_totals sigmf_close(sigmf_writer &w);
