// SPDX-License-Identifier: MIT
// Whether another program streams from the receiver: a front end that is to
// load the FPGA (virazodi-link, the SoapySDR module with bitstream=) asks
// first, so that it never resets the FPGA under a running stream. The
// display program keeps its own order and does not ask.
#pragma once

// Channel A of the bridge (`serial`, or the first on the bus) is claimed by
// another program: a claim of its interface is refused as busy. False also
// when there is no bridge, it cannot be opened, or a kernel driver holds
// the channel (the stages detach it): the stages that follow say what is
// wrong. Prints nothing; opens and closes a library context of its own.
bool channel_a_held(const char *serial);
