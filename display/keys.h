// SPDX-License-Identifier: MIT
// The tuning keys and the help line that announces them, in one table: the
// key handler steps the centre frequency by it, the status line under the
// panels is made from it, so the two cannot tell different stories.
#pragma once

#include <X11/X.h>
#include <X11/keysym.h>

#include <cstddef>

#include "usb/contract.h"

// A pair of keys that step the centre frequency down and up by one step,
// and how the help line names them (with the blanks that follow).
struct tuning_key_pair {
  KeySym down, up;
  double step;  // Hz
  const char *help;
};

inline constexpr tuning_key_pair tuning_keys[] = {
    {XK_Left, XK_Right, freq_step_small, "left/right= +- 10kHz   "},
    {XK_Down, XK_Up, freq_step_medium, "up/down= +-100kHz    "},
    {XK_Next, XK_Prior, freq_step_large, "pgup/pgdn= +- 1MHz     "},
};
inline constexpr const char *key_help_lead = "Arrow keys:  ";
inline constexpr const char *key_help_quit = "Q=quit";  // Esc, Q and q end the run

// The help line: the lead, each pair's words, the quit key. Returns its
// length (86), the text in `text` (at most size - 1 characters).
int key_help_text(char *text, size_t size);
