#!/usr/bin/env python3
"""pauses.py TRACE...: the pause table of collection traces (KWEL_GC_TRACE
files): for each trace and each kind of event (minor collections, major
slices, whole cycles, compactions, finaliser runs) the count, the median,
the 99th percentile and the largest duration in milliseconds, and the count
of events over 1 ms. The label of a trace is its file name without suffix."""
import os
import sys

KINDS = ['minor', 'slice', 'cycle', 'compact', 'final']


def read(path):
    pauses = {k: [] for k in KINDS}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            words = line.split()
            fields = dict(w.split('=', 1) for w in words[1:])
            if not words or words[0] not in pauses or 'dur_us' not in fields:
                sys.exit('%s:%d: not a trace line: %r' % (path, n, line))
            pauses[words[0]].append(float(fields['dur_us']) / 1000.0)
    return pauses


def percentile(sorted_values, p):
    # The nearest-rank percentile.
    i = max(0, min(len(sorted_values) - 1, int(-(-p * len(sorted_values) // 100)) - 1))
    return sorted_values[i]


def main(paths):
    print('%-14s %-8s %7s %9s %9s %9s %6s' %
          ('program', 'event', 'count', 'p50 ms', 'p99 ms', 'max ms', '>1ms'))
    for path in paths:
        label = os.path.splitext(os.path.basename(path))[0]
        for kind, values in read(path).items():
            if not values:
                continue
            values.sort()
            print('%-14s %-8s %7d %9.3f %9.3f %9.3f %6d' %
                  (label, kind, len(values), percentile(values, 50), percentile(values, 99),
                   values[-1], sum(1 for v in values if v > 1.0)))


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
