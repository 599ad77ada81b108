// SPDX-License-Identifier: MIT
// The frames that follow a retune and may still carry the old tuning, for
// a pool of transfers: those the bench views and the relations leave out
// after the tuning command goes out. Header only; nothing to link.
#pragma once

#include "usb/contract.h"

#include <cstdint>

// When the command goes out, frames made under the old tuning may fill every
// transfer of the pool (the host a whole pool behind the bus), the bridge's
// FIFO and the receiver's frame buffer in front of it, and one is being
// made. Those waiting are a span of the stream that ends where a frame ends
// (the receiver writes whole frames) and may begin inside the frame the
// parser has under way, which the first transfer completes: every frame it
// touches, its bytes over a frame's rounded up, then the frame being made.
constexpr int settle_frames(int transfers, int transfer_size) {
  const int64_t packets = (int64_t(transfer_size) + packet_size - 1) / packet_size;
  const int64_t pool = int64_t(transfers) * (transfer_size - packets * status_bytes);
  const int64_t waiting = pool + bridge_fifo_bytes + frame_stream_bytes;
  return int((waiting + frame_stream_bytes - 1) / frame_stream_bytes) + 1;
}
