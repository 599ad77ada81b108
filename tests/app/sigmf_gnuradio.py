# SPDX-License-Identifier: MIT
# GNU Radio reads a SigMF data file of virazodi-link (interleaved shorts, I
# then Q) through its file source, and the tones of the emulator's scene are
# found at their bins. Run with Debian's /usr/bin/python3 (gnuradio, numpy):
#   sigmf_gnuradio.py BASE-chK.sigmf-meta
# The rate and the centre come from the meta file, and the spectrum from the
# first capture segment long enough for it. Prints the tones it finds;
# status 1 if one is missing or mirrored, 77 when GNU Radio is not installed.
import json
import sys

try:
    import numpy as np
    from gnuradio import blocks, gr
except ImportError as e:
    print("GNU Radio or numpy is not installed: %s" % e)
    sys.exit(77)

# The scene's carriers that stand alone in +-rate/2 around 10 MHz at 1 MS/s,
# with their levels in dB against the display's full scale.
TONES = [(9.905e6, -20), (10.120e6, -45), (10.312e6, -70), (9.700e6, -35)]
N = 16384  # the emulator's ring: every carrier completes whole cycles in it


def main():
    meta = json.load(open(sys.argv[1]))
    path = sys.argv[1][: -len(".sigmf-meta")] + ".sigmf-data"
    rate = float(meta["global"]["core:sample_rate"])
    captures = meta["captures"]
    centre = float(captures[0]["core:frequency"])
    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_short, path, False)
    iq = blocks.interleaved_short_to_complex(False, False, 1.0)
    sink = blocks.vector_sink_c()
    tb.connect(src, iq, sink)
    tb.run()
    x = np.array(sink.data(), dtype=np.complex64)
    # The samples of one segment follow each other without a gap.
    ends = [c["core:sample_start"] for c in captures[1:]] + [len(x)]
    start = next((c["core:sample_start"] for c, end in zip(captures, ends) if end - c["core:sample_start"] >= N), None)
    if start is None:
        print("no segment of %d samples in %s (%d samples)" % (N, path, len(x)))
        return 1
    spectrum = np.abs(np.fft.fftshift(np.fft.fft(x[start : start + N]))) ** 2
    db = 10 * np.log10(spectrum + 1e-12)
    noise = np.median(db)
    bin_hz = rate / N
    faults = 0
    for f, level in TONES:
        offset = f - centre
        expected = int(round(offset / bin_hz)) + N // 2
        near = db[expected - 3 : expected + 4]
        found = expected - 3 + int(np.argmax(near))
        mirror = N - expected
        above = db[found] - noise
        print(
            "%.3f MHz (%+.0f Hz, %d dB): bin %d of %d, %.1f dB above the noise; its mirror %.1f dB"
            % (f / 1e6, offset, level, found - N // 2, N, above, db[mirror - 3 : mirror + 4].max() - noise)
        )
        # Each tone stands well clear of the noise where it belongs; the
        # strong ones are nowhere at their mirror (the order of I and Q).
        if above < 20:
            print("  missing")
            faults += 1
        if level >= -45 and db[mirror - 3 : mirror + 4].max() - noise > 15:
            print("  mirrored: I and Q are swapped")
            faults += 1
    strongest = int(np.argmax(db)) - N // 2
    if abs(strongest * bin_hz - (TONES[0][0] - centre)) > 3 * bin_hz:
        print("the strongest bin is %d, not the 9.905 MHz carrier" % strongest)
        faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
