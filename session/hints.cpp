// SPDX-License-Identifier: MIT
// What a user meets first: the lines that say what to check when the bridge
// cannot be reached or the receiver sends nothing at all, and when the
// second is due. Nothing here draws: every front end shares it.
#include "session/session.h"

const char *const no_bridge_hint =
    "Check that the receiver is plugged in and powered, that \"lsusb -d 0403:6010\" lists its bridge, and "
    "that the udev rule 60-virazodi.rules is installed and the bridge replugged since (or that you are in "
    "the plugdev group)\n";

const char *const no_sample_hint =
    "No samples from the receiver for 3 s: its FPGA is probably not configured. The start-up lines above "
    "show why: \"claim: ...\" (channel B held by another program), \"set bitmode: ...\", or \"Sent N "
    "bytes\" with N below \"Loaded N bytes\" (the stream was cut short); without any of these, tebo_4c.bin "
    "is an image this receiver rejects\n";

const char *const no_sample_text = "No samples from the receiver: see the terminal";
