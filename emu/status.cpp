// SPDX-License-Identifier: MIT
// The codes the emulator's front ends report with: one table of how a request
// ends (libusb's transfer status, the synchronous call's result, the URB
// status of usbfs) and one of the errno the kernel sets for each libusb error.
#include "status.h"

#include <libusb.h>

#include <array>
#include <cerrno>

namespace rxemu {

namespace {

struct ending {
  int transfer_status;  // libusb_transfer_status
  int result;           // what a synchronous call returns
  int urb_status;       // what usbfs reports
};

// Any other status ends as LIBUSB_TRANSFER_ERROR does.
constexpr ending other_ending = {LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO, -EPROTO};

constexpr std::array<ending, 6> endings = {{
    {LIBUSB_TRANSFER_COMPLETED, 0, 0},
    {LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_ERROR_TIMEOUT, -ETIMEDOUT},
    {LIBUSB_TRANSFER_STALL, LIBUSB_ERROR_PIPE, -EPIPE},
    {LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE, -ENODEV},
    {LIBUSB_TRANSFER_OVERFLOW, LIBUSB_ERROR_OVERFLOW, -EOVERFLOW},
    {LIBUSB_TRANSFER_CANCELLED, LIBUSB_ERROR_INTERRUPTED, -ENOENT},
}};

const ending &ending_of_status(int transfer_status) {
  for (const ending &e : endings)
    if (e.transfer_status == transfer_status) return e;
  return other_ending;
}

struct error_errno {
  int code;
  int err;
};

constexpr std::array<error_errno, 13> errnos = {{
    {LIBUSB_ERROR_IO, EIO},
    {LIBUSB_ERROR_INVALID_PARAM, EINVAL},
    {LIBUSB_ERROR_ACCESS, EACCES},
    {LIBUSB_ERROR_NO_DEVICE, ENODEV},
    {LIBUSB_ERROR_NOT_FOUND, ENOENT},
    {LIBUSB_ERROR_BUSY, EBUSY},
    {LIBUSB_ERROR_TIMEOUT, ETIMEDOUT},
    {LIBUSB_ERROR_OVERFLOW, EOVERFLOW},
    {LIBUSB_ERROR_PIPE, EPIPE},
    {LIBUSB_ERROR_INTERRUPTED, EINTR},
    {LIBUSB_ERROR_NO_MEM, ENOMEM},
    {LIBUSB_ERROR_NOT_SUPPORTED, ENOSYS},
    {LIBUSB_ERROR_OTHER, EPERM},  // a failing detach, as the Linux backend returns it
}};

}  // namespace

int status_result(int transfer_status) { return ending_of_status(transfer_status).result; }

int usbfs_status(int transfer_status) { return ending_of_status(transfer_status).urb_status; }

int transfer_status_of(int libusb_result) {
  if (libusb_result >= 0) return LIBUSB_TRANSFER_COMPLETED;
  for (const ending &e : endings)
    if (e.result == libusb_result) return e.transfer_status;
  return other_ending.transfer_status;
}

int errno_for(int code) {
  for (const error_errno &e : errnos)
    if (e.code == code) return e.err;
  return 0;
}

}  // namespace rxemu
