// The codes the emulator's front ends report failures with (emu/status.cpp).
#pragma once

namespace rxemu {

// The errno the kernel would have set where libusb returns this code; 0 for
// success and for codes it has none for.
int errno_for(int libusb_code);

}  // namespace rxemu
