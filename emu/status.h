// SPDX-License-Identifier: MIT
// The codes the emulator's front ends report with, in one table
// (emu/status.cpp): for each way a request can end, the result a synchronous
// libusb call returns and the URB status the kernel's usbfs gives; for each
// libusb error, the errno the kernel would have set.
#pragma once

namespace rxemu {

// The result of a synchronous libusb call whose request ended with this
// libusb_transfer_status (0 when it completed).
int status_result(int transfer_status);
// The URB status usbfs reports for a request that ended so (0 or -errno).
int usbfs_status(int transfer_status);
// How a request ended that the model answered at once with this result (a
// control request: the bytes moved, or a libusb error).
int transfer_status_of(int libusb_result);

// The errno the kernel would have set where libusb returns this code; 0 for
// success and for codes it has none for.
int errno_for(int libusb_code);

}  // namespace rxemu
