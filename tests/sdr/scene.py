# SPDX-License-Identifier: MIT
"""The emulated receiver's scene as emu/README.md describes it, and the check
of what an SDR program read from it.

The emulator's frames repeat every 16 384 samples and every carrier makes a
whole number of cycles in them, so the FFT of any 16 384 consecutive samples
of a channel holds each unmodulated (or AM) carrier in one bin, at its
amplitude, with the channel's pattern gain, receiver gain and phase.
"""
import math

import numpy as np

RING = 16384
# The CF32 amplitude (full scale 1.0, CS16 / 32768) of a carrier the
# program's panel shows at 0 dB: full scale 512 x 32678 x sqrt 2 = 23661400,
# magnitudes x 1.3, window mean 1.
FULL_SCALE = 23661400.0 / (1.3 * 512) / 32768

# frequency (Hz), level on channel 1 (dB), modulation, bearing (degrees)
TRANSMITTERS = [
    (9.905e6, -20.0, "none", 30.0),
    (10.120e6, -45.0, "am", 140.0),
    (10.312e6, -70.0, "none", 250.0),
    (9.700e6, -35.0, "fm", 300.0),
    (225e3, -30.0, "am", 80.0),
    (7.100e6, -28.0, "am", 200.0),
    (14.200e6, -40.0, "none", 110.0),
    (27.125e6, -50.0, "fm", 10.0),
]
FACING = [0.0, 90.0, 180.0, 270.0]
GAIN_DB = [0.0, -1.2, 0.7, -2.0]
PHASE = [0.0, 0.5, -0.9, 1.4]
RADIUS_M = 3.0
LIGHT = 299792458.0


def pattern(bearing_deg, channel):
    return 0.6 + 0.4 * math.cos(math.radians(bearing_deg - FACING[channel]))


def carrier(hz, level_db, bearing_deg, channel):
    """The complex gain of a carrier on a receiver channel (0 to 3), relative
    to the phase it has on channel 0."""
    amp = 10 ** (level_db / 20) * FULL_SCALE
    amp *= pattern(bearing_deg, channel) / pattern(bearing_deg, 0) * 10 ** (GAIN_DB[channel] / 20)

    def path(c):
        return 2 * math.pi * RADIUS_M * hz / LIGHT * math.cos(math.radians(bearing_deg - FACING[c]))

    return amp * np.exp(1j * (path(channel) - path(0) + PHASE[channel]))


def carriers_in_band(centre_hz, rate):
    """(hz, bin of a RING-point FFT, level, bearing) of the carriers that are
    not frequency-modulated and lie in the receiver's flat pass band."""
    out = []
    for hz, level, mod, bearing in TRANSMITTERS:
        base = hz - centre_hz
        if mod != "fm" and abs(base) <= 0.45 * rate:
            out.append((hz, round(base * RING / rate) % RING, level, bearing))
    return out


def check(columns, channels, centre_hz, rate=1e6, start=None):
    """Checks RING consecutive samples (CF32 numpy arrays, one per column read)
    against the scene: columns[i] holds receiver channel channels[i]. Returns
    the list of what is wrong, empty when all is right, and a line per carrier
    for the log."""
    faults, lines = [], []
    spectra = []
    for col in columns:
        col = np.asarray(col, dtype=np.complex128)
        first = len(col) - RING if start is None else start
        if first < 0 or first + RING > len(col):
            faults.append("only %d samples, %d needed" % (len(col), RING))
            return faults, lines
        spectra.append(np.fft.fft(col[first:first + RING]) / RING)
    tones = carriers_in_band(centre_hz, rate)
    if not tones:
        faults.append("no carrier of the scene in the band around %.0f Hz" % centre_hz)
    for i, (x, ch) in enumerate(zip(spectra, channels)):
        mags = np.abs(x)
        strongest = max(tones, key=lambda t: abs(carrier(t[0], t[2], t[3], ch)))
        peak = int(np.argmax(mags))
        if peak != strongest[1]:
            faults.append("column %d (channel %d): strongest bin %d (%.0f Hz), expected %d (%.0f Hz)" %
                          (i, ch, peak, (peak if peak < RING // 2 else peak - RING) * rate / RING + centre_hz,
                           strongest[1], strongest[0]))
        for hz, k, level, bearing in tones:
            want = carrier(hz, level, bearing, ch)
            got = x[k]
            err_db = 20 * math.log10(max(abs(got), 1e-12) / abs(want))
            line = "column %d (channel %d): %.3f MHz bin %d: %.2f dB (expected %.2f dB)" % (
                i, ch, hz / 1e6, k, 20 * math.log10(max(abs(got), 1e-12)), 20 * math.log10(abs(want)))
            if abs(err_db) > 1.0:
                faults.append(line)
            # The phases between channels, where channel 0 was read too and the
            # carrier stands well above the noise.
            if 0 in channels and ch != 0 and level >= -50:
                ref = spectra[channels.index(0)][k]
                dphi = np.angle(got / ref) - np.angle(want / carrier(hz, level, bearing, 0))
                dphi = (dphi + math.pi) % (2 * math.pi) - math.pi
                line += ", phase against channel 0 off by %.3f rad" % dphi
                if abs(dphi) > 0.1:
                    faults.append(line)
            lines.append(line)
    return faults, lines
