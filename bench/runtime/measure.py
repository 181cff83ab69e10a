#!/usr/bin/env python3
"""measure.py RUNS EXPECTED CMD...: runs CMD RUNS times, checks that its
standard output equals the file EXPECTED byte for byte, and prints one line
"OK <median seconds> <median peak KiB>" (or "WRONG ..." / "FAILED ...").
The peak resident size comes from /usr/bin/time, whose own child starts
small (a child forked from this interpreter would count its pages too)."""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    runs = int(sys.argv[1])
    expected = open(sys.argv[2], 'rb').read()
    cmd = sys.argv[3:]
    times, mems = [], []
    for _ in range(runs):
        with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile('r') as mem:
            start = time.monotonic()
            p = subprocess.Popen(['/usr/bin/time', '-f', '%M', '-o', mem.name] + cmd,
                                 stdout=out, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
            _, status, _ = os.wait4(p.pid, 0)
            elapsed = time.monotonic() - start
            out.seek(0)
            got = out.read()
            peak = int(mem.read().split()[-1])
        if status != 0:
            print('FAILED status %d' % (status >> 8))
            return
        if got != expected:
            print('WRONG output %r' % got[:60])
            return
        times.append(elapsed)
        mems.append(peak)  # KiB
    print('OK %.3f %d' % (statistics.median(times), statistics.median(mems)))


main()
