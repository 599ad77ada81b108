#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""gr-osmosdr's soapy backend on the emulated receiver, as gqrx and the other
gr-osmosdr programs open it: "soapy=0,driver=virazodi,nchan=4" gives four
output ports, each with its channel's carriers of the scene; "channel=K"
alone gives one port with channel K's.

Exit status 77 (skipped) when gr-osmosdr or numpy are missing.
"""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np
    from gnuradio import blocks, gr
    import osmosdr
except ImportError as e:
    print("SKIP: gr-osmosdr or numpy is not installed (%s): apt-get install gr-osmosdr python3-numpy" % e)
    sys.exit(77)
import scene

RATE = 1e6
failures = []


def read(args, centre_hz, samples):
    tb = gr.top_block()
    src = osmosdr.source(args=args)
    ports = src.output_signature().max_streams()
    src.set_sample_rate(RATE)
    src.set_center_freq(centre_hz, 0)
    print("%s: %d ports, %.0f S/s, %.3f Hz" % (args, ports, src.get_sample_rate(), src.get_center_freq(0)))
    if src.get_center_freq(0) != centre_hz:
        failures.append("%s: tuned to %.3f Hz, asked %.3f Hz" % (args, src.get_center_freq(0), centre_hz))
    sinks = []
    for c in range(ports):
        head, sink = blocks.head(gr.sizeof_gr_complex, samples), blocks.vector_sink_c()
        tb.connect((src, c), head, sink)
        sinks.append(sink)
    dog = threading.Timer(60, lambda: (print("FAIL: %s: the flowgraph did not end within 60 s" % args,
                                             flush=True), os._exit(1)))
    dog.daemon = True
    dog.start()
    tb.run()
    dog.cancel()
    return [np.array(s.data()) for s in sinks]


for args, channels, centre in (("soapy=0,driver=virazodi,nchan=4", [0, 1, 2, 3], 10e6),
                               ("soapy=0,driver=virazodi,channel=2", [2], 9.875e6)):
    cols = read(args, centre, 5 * scene.RING)
    if len(cols) != len(channels):
        failures.append("%s: %d output ports, expected %d" % (args, len(cols), len(channels)))
        continue
    # gr-osmosdr passes no time tags: a frame lost on a busy machine would
    # break one window of a ring, so the last of four windows that holds the
    # scene is taken (a fault of the channels or the samples fails them all).
    for w in range(4):
        f, lines = scene.check(cols, channels, centre, RATE, start=len(cols[0]) - (w + 1) * scene.RING)
        if not f:
            break
    for line in lines:
        print("%s: %s" % (args, line))
    failures.extend("%s: %s" % (args, x) for x in f)

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("PASS")
