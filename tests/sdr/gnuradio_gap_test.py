#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a lost frame looks like to a GNU Radio flowgraph: the emulated bridge
sends nothing for 60 ms, three times (RXEMU_FAULTS timeouts), so its FIFO
loses frames whole; each run of lost frames the emulator's log names must
reach the flowgraph as an rx_time tag on the first sample after the gap, at
exactly that frame's time (its counter x 512 samples at the nominal rate),
with exactly the lost frames' samples missing before it.

The flowgraph runs in a child process (the emulator writes its log out when
the process ends); the parent compares its tags with the log.
Exit status 77 (skipped) when GNU Radio's soapy blocks are missing.
"""
import json
import os
import subprocess
import sys
import tempfile

RATE = 1e6
SAMPLES = 3_000_000          # 3 s of stream
BURSTS = [(1.0, 0.06), (1.6, 0.06), (2.2, 0.06)]  # model time (s from the first libusb_init), length

if len(sys.argv) > 1 and sys.argv[1] == "--child":
    try:
        import numpy as np
        import pmt
        from gnuradio import blocks, gr, soapy
    except ImportError as e:
        print("SKIP: GNU Radio's soapy blocks or numpy are not installed (%s): apt-get install gnuradio" % e)
        sys.exit(77)

    class TagSink(gr.sync_block):
        """Keeps the rx_time tags of its input, drops the samples."""

        def __init__(self):
            gr.sync_block.__init__(self, "rx_time tags", [np.complex64], [])
            self.tags = []

        def work(self, input_items, output_items):
            n = len(input_items[0])
            for t in self.get_tags_in_window(0, 0, n, pmt.intern("rx_time")):
                secs, frac = pmt.to_python(t.value)
                self.tags.append([t.offset, secs, frac])
            return n

    tb = gr.top_block()
    src = soapy.source("driver=virazodi", "fc32", 4, "", "", [""] * 4, [""] * 4)
    src.set_sample_rate(0, RATE)
    src.set_frequency(0, 10e6)
    tags = TagSink()
    tb.connect((src, 0), blocks.head(gr.sizeof_gr_complex, SAMPLES), tags)
    for c in range(1, 4):
        tb.connect((src, c), blocks.head(gr.sizeof_gr_complex, SAMPLES), blocks.null_sink(gr.sizeof_gr_complex))
    tb.run()
    print("TAGS " + json.dumps(tags.tags))
    sys.exit(0)

if not os.path.exists("/usr/bin/python3"):
    print("SKIP: /usr/bin/python3 is not installed")
    sys.exit(77)
with tempfile.TemporaryDirectory() as tmp:
    log = os.path.join(tmp, "exchange.log")
    env = dict(os.environ, RXEMU_LOG=log,
               RXEMU_FAULTS=",".join("timeouts=%g:%g" % b for b in BURSTS))
    child = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--child"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if child.returncode == 77:
        print(child.stdout.strip())
        sys.exit(77)
    lines = [l for l in child.stdout.splitlines() if l.startswith("TAGS ")]
    if child.returncode != 0 or not lines:
        print(child.stdout, child.stderr)
        print("FAIL: the flowgraph ended with status %d" % child.returncode)
        sys.exit(1)
    tags = json.loads(lines[-1][5:])
    events = [json.loads(l) for l in open(log)]

failures = []
print("rx_time tags (item, time):", ", ".join("%d %.6f" % (o, s + f) for o, s, f in tags))
# Runs of frames the FIFO lost, adjacent pieces joined.
runs = []
for e in events:
    if e["ev"] == "drop":
        if runs and runs[-1][1] + 1 == e["first"]:
            runs[-1][1] = e["last"]
        else:
            runs.append([e["first"], e["last"]])
print("frames the emulator lost (first, last):", runs)
if not tags or tags[0][0] != 0:
    failures.append("no rx_time tag on the first sample")
else:
    # The frame counter of the first sample read, and of the last.
    first_frame = round((tags[0][1] + tags[0][2]) * RATE) // 512
    tick, off = round((tags[-1][1] + tags[-1][2]) * RATE), tags[-1][0]
    last_frame = (tick + SAMPLES - off) // 512 - 1
    inside = [r for r in runs if r[0] > first_frame and r[1] < last_frame]
    if not inside:
        failures.append("none of the emulator's losses fell inside the stream (frames %d to %d): %s"
                        % (first_frame, last_frame, runs))
    gaps = {}
    for (o0, s0, f0), (o1, s1, f1) in zip(tags, tags[1:]):
        t1 = round((s1 + f1) * RATE)
        skipped = t1 - round((s0 + f0) * RATE) - (o1 - o0)
        gaps[t1] = skipped
    for first, last in inside:
        tick = (last + 1) * 512
        if tick not in gaps:
            failures.append("frames %d to %d lost: no rx_time tag at %.6f s (tags at %s)"
                            % (first, last, tick / RATE, sorted(t / RATE for t in gaps)))
        elif gaps[tick] != (last - first + 1) * 512:
            failures.append("frames %d to %d lost (%d samples): the tag at %.6f s is %d samples on"
                            % (first, last, (last - first + 1) * 512, tick / RATE, gaps[tick]))
        else:
            print("frames %d to %d lost: rx_time %.6f s, %d samples skipped: right"
                  % (first, last, tick / RATE, gaps[tick]))
    # Gaps of the module's own (a reader too slow for its ring) are whole
    # frames too, and shown here; only the emulator's must all be there.
    for tick, skipped in gaps.items():
        if skipped <= 0 or skipped % 512:
            failures.append("the tag at %.6f s skips %d samples: not whole frames" % (tick / RATE, skipped))

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("PASS")
