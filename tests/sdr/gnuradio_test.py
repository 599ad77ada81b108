#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""GNU Radio's soapy source on the emulated receiver: a Python flowgraph
(source of four channels -> head -> vector sinks) finds each channel's
carriers of the scene at their bins, levels and phases, in CF32 and in CS16,
and the rx_time tags count the samples the stream delivered.

Exit status 77 (skipped) when GNU Radio's soapy blocks or numpy are missing.
"""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np
    import pmt
    from gnuradio import blocks, gr, soapy
except ImportError as e:
    print("SKIP: GNU Radio's soapy blocks or numpy are not installed (%s): "
          "apt-get install gnuradio python3-numpy" % e)
    sys.exit(77)
import scene

RATE = 1e6
DEVICE = os.environ.get("VZ_SOAPY_DEVICE", "driver=virazodi")
failures = []


def watchdog(seconds, what):
    def fire():
        print("FAIL: %s did not end within %d s" % (what, seconds), flush=True)
        os._exit(1)
    t = threading.Timer(seconds, fire)
    t.daemon = True
    t.start()
    return t


def run(kind, centre_hz, samples):
    """One flowgraph: the four channels of the source, each through a head
    of `samples` items into a vector sink. Returns the columns (CF32 numpy
    arrays) and the tags of channel 0."""
    tb = gr.top_block()
    src = soapy.source(DEVICE, kind, 4, "", "", [""] * 4, [""] * 4)
    src.set_sample_rate(0, RATE)
    src.set_frequency(0, centre_hz)
    got = src.get_frequency(0)
    if got != centre_hz:
        failures.append("%s: get_frequency %.3f Hz after set_frequency %.3f Hz" % (kind, got, centre_hz))
    sinks = []
    for c in range(4):
        if kind == "fc32":
            head, sink = blocks.head(gr.sizeof_gr_complex, samples), blocks.vector_sink_c()
        else:  # sc16: an item is a pair of shorts, I then Q
            head, sink = blocks.head(gr.sizeof_short * 2, samples), blocks.vector_sink_s(2)
        tb.connect((src, c), head, sink)
        sinks.append(sink)
    dog = watchdog(60, "the %s flowgraph" % kind)
    tb.run()
    dog.cancel()
    columns = []
    for sink in sinks:
        d = np.array(sink.data())
        if kind == "sc16":
            d = d.astype(np.float64).reshape(-1, 2)
            d = (d[:, 0] + 1j * d[:, 1]) / 32768.0
        columns.append(d)
    return columns, sinks[0].tags()


def time_tags(kind, tags):
    """Checks the rx_time tags; returns the offsets where a stretch of
    contiguous samples starts (0 and after each counted gap)."""
    times = []
    for t in tags:
        if pmt.symbol_to_string(t.key) == "rx_time":
            secs, frac = pmt.to_python(t.value)
            times.append((t.offset, secs + frac))
    if not times or times[0][0] != 0:
        failures.append("%s: no rx_time tag on the first sample (tags: %s)" % (kind, times))
        return [0]
    starts = [0]
    off0, t0 = times[0]
    for off, t in times[1:]:
        # Samples the stream skipped before this tag: whole frames of 512.
        skipped = round((t - t0) * RATE) - (off - off0)
        if skipped < 0 or skipped % 512:
            failures.append("%s: rx_time %.9f s at item %d: %d samples after the first tag's time, "
                            "not a whole number of frames lost" % (kind, t, off, skipped))
        starts.append(off)
    print("%s: rx_time tags (item, seconds): %s" % (kind, ", ".join("%d %.6f" % x for x in times)))
    return starts


def check_scene(kind, columns, tags, centre_hz):
    n = min(len(c) for c in columns)
    if n < 5 * scene.RING:
        failures.append("%s: only %d samples per channel" % (kind, n))
        return
    # The last stretch without a gap, at least one ring long.
    starts = time_tags(kind, tags) + [n]
    spans = [(a, b) for a, b in zip(starts, starts[1:]) if b - a >= scene.RING]
    if not spans:
        failures.append("%s: no %d samples in a row without a gap" % (kind, scene.RING))
        return
    a, b = spans[-1]
    f, lines = scene.check([c[:b] for c in columns], [0, 1, 2, 3], centre_hz, RATE, start=b - scene.RING)
    for line in lines:
        print("%s at %.3f MHz: %s" % (kind, centre_hz / 1e6, line))
    failures.extend("%s at %.3f MHz: %s" % (kind, centre_hz / 1e6, x) for x in f)


# Centres on whole steps of the tuning word (64 MHz / 2^24 x 4096 = 15625 Hz).
for kind, centre in (("fc32", 10e6), ("sc16", 7.125e6)):
    cols, tags = run(kind, centre, 6 * scene.RING)
    check_scene(kind, cols, tags, centre)

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("PASS")
