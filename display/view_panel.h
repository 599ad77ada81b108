// SPDX-License-Identifier: MIT
// A spectrum panel with the bench views on: the panel as risigraf1 draws it,
// with the held maximum as a second trace under the spectrum, the peak
// marker's texts inside it and the waterfall under it (risi_pogled, in
// display/draw.h): where its texts stand and their colours.
#pragma once

#include "display/draw.h"

// Where the marker's texts stand, from the panel's corner (baseline).
inline constexpr int marker_x = 6, marker_level_x = 96, marker_y = 14;
// With the relations on: the third text, the channel's relation to
// channel 1 at the marker's bin (or on panel 1 its bearing).
inline constexpr int marker_relation_x = 186;
// Palette entries the plain panels do not use.
inline constexpr int hold_colour = 12;    // red
inline constexpr int marker_colour = 10;  // yellow
