#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads the emulated receiver through SoapySDR's Python API, as any program
does, and checks the scene: soapy_read.py DEVICE_ARGS [STREAM_ARGS].

Tunes to 10 MHz, reads the four channels in CF32 (five rings of samples),
checks that every read carries a time stamp that counts the samples read
(a lost frame shows as END_ABRUPT, then OVERFLOW, then a time jump of whole
frames), and checks each channel's carriers.
Exit status 77 (skipped) when python3-soapysdr or numpy are missing.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np
    import SoapySDR
    from SoapySDR import SOAPY_SDR_CF32, SOAPY_SDR_RX
except ImportError as e:
    print("SKIP: python3-soapysdr or numpy is not installed (%s): apt-get install python3-soapysdr python3-numpy"
          % e)
    sys.exit(77)
import scene

RATE = 1e6
CENTRE = 10e6
device_args = sys.argv[1]
stream_args = dict(kv.split("=", 1) for kv in sys.argv[2].split(",")) if len(sys.argv) > 2 and sys.argv[2] else {}
failures = []

dev = SoapySDR.Device(device_args)
print("%s: %s, %d RX channels" % (device_args, dev.getHardwareKey(), dev.getNumChannels(SOAPY_SDR_RX)))
dev.setFrequency(SOAPY_SDR_RX, 0, CENTRE)
got = dev.getFrequency(SOAPY_SDR_RX, 0)
if got != CENTRE:
    failures.append("tuned to %.3f Hz, asked %.3f Hz" % (got, CENTRE))
stream = dev.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32, [0, 1, 2, 3], stream_args)
mtu = dev.getStreamMTU(stream)
want = 5 * scene.RING
cols = [np.zeros(want, np.complex64) for _ in range(4)]
dev.activateStream(stream)
n, t_first, overflows, gaps = 0, None, 0, 0
# SoapyRemote hands a datagram out in pieces when a read asks for fewer
# samples than it holds: the pieces after the first carry no time of their own.
fragment = False
deadline = time.monotonic() + 30
while n < want and time.monotonic() < deadline:
    views = [c[n:] for c in cols]
    sr = dev.readStream(stream, views, min(mtu, want - n), timeoutUs=1000000)
    if sr.ret == SoapySDR.SOAPY_SDR_OVERFLOW:
        overflows += 1
        continue
    if sr.ret == SoapySDR.SOAPY_SDR_TIMEOUT:
        continue
    if sr.ret < 0:
        failures.append("readStream: %s" % SoapySDR.errToStr(sr.ret))
        break
    if os.environ.get("VZ_READ_DEBUG"):
        print("read %d: ret %d flags %#x time %d" % (n, sr.ret, sr.flags, sr.timeNs))
    continued, fragment = fragment, bool(sr.flags & SoapySDR.SOAPY_SDR_MORE_FRAGMENTS)
    if continued:
        n += sr.ret
        continue
    if not sr.flags & SoapySDR.SOAPY_SDR_HAS_TIME:
        failures.append("a read of %d samples without a time stamp (flags %#x)" % (sr.ret, sr.flags))
        break
    if t_first is None:
        t_first = sr.timeNs
    # The samples the stream skipped before this read.
    skipped = round((sr.timeNs - t_first) * RATE / 1e9) - n
    if skipped:
        if skipped < 0 or skipped % 512:
            failures.append("a read at %d ns after %d samples: not a whole number of frames later" %
                            (sr.timeNs - t_first, n))
            break
        # A gap: start again after it, so the rings analysed are contiguous.
        gaps += 1
        print("a gap of %d samples after %d read" % (skipped, n))
        cols = [np.zeros(want, np.complex64) for _ in range(4)]
        t_first = sr.timeNs
        for c, v in zip(cols, views):
            c[:sr.ret] = v[:sr.ret]
        n = sr.ret
        continue
    n += sr.ret
dev.deactivateStream(stream)
dev.closeStream(stream)
print("read %d samples per channel, %d overflows, %d gaps" % (n, overflows, gaps))
if n < want:
    failures.append("only %d of %d samples within 30 s" % (n, want))
else:
    f, lines = scene.check(cols, [0, 1, 2, 3], CENTRE, RATE)
    for line in lines:
        print(line)
    failures.extend(f)
if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("PASS")
