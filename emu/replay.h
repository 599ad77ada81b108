// SPDX-License-Identifier: MIT
// Replay of a capture file in place of the receiver's scene (RXEMU_REPLAY):
// the records, each one completed transfer of a past run with its status
// bytes, go out on channel A one per IN request, in file order, no faster
// than the receiver would have made their bytes at the sample rate, then
// silence (or the file again, with RXEMU_REPLAY_LOOP=1).
//
// The format is virazodi-link's (docs/capture.md); the emulator reads it with
// its own copy of the constants.
#pragma once

#include <string>

namespace rxemu {

// Maps and checks the file. False, with the reason, for a file that is not a
// capture; a last record cut short is left out and told in *warning.
bool replay_load(const std::string &path, bool loop, std::string *error, std::string *warning);
// Forgets the file (a restart of the model without replay).
void replay_unload();
bool replay_on();
// A replay is loaded and not yet through: its records take the place of the
// FIFO's packets.
bool replay_sending();

// The receiver starts streaming at time t, its bytes coming at this rate
// (bytes per second, status bytes not counted): the replay starts over.
void replay_begin(double t, double byte_rate);
// When the next record's bytes are all there; +inf when the file is through.
double replay_due();
// The next record's length; 0 when the file is through.
int replay_length();
// Copies the next record to dst (null: nowhere) and moves on past it.
void replay_take(unsigned char *dst);

}  // namespace rxemu
