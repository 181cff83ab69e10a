#!/usr/bin/env python3
"""measure.py ROUNDS KWELRUN WORKDIR PEERS BENCH...: runs every benchmark
under every implementation once per round, round after round (the order of
the implementations rotates from round to round), so that a slow spell of
the machine falls on all of them alike. Each run's standard output must
equal PEERS/expected/BENCH.txt byte for byte. Prints, per benchmark, the
median processor time (user + system) and the median peak resident size of
each implementation and the ratios of ours to each peer (below 1: ours is
faster or smaller), then the same table for the wall time. Processor time
is the headline because the machine may be shared: waiting for a processor
counts in wall time but not there.

Ours is WORKDIR/BENCH.kwx under KWELRUN. The peers are PEERS/lua/BENCH.lua
under lua5.4, luajit -joff (its interpreter) and luajit (JIT on, a reference
column), and PEERS/python/BENCH.py under python3. KWEL_BENCH_PEERS (a
comma-separated subset of lua5.4,luajit-joff,python3,luajit) limits the
peers. The peak size comes from /usr/bin/time, whose own child starts small
(a child forked from this interpreter would count its pages too)."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

PEERS = [
    ('lua5.4', lambda p, b: ['lua5.4', os.path.join(p, 'lua', b + '.lua')]),
    ('luajit-joff', lambda p, b: ['luajit', '-joff', os.path.join(p, 'lua', b + '.lua')]),
    ('python3', lambda p, b: ['python3', os.path.join(p, 'python', b + '.py')]),
    ('luajit', lambda p, b: ['luajit', os.path.join(p, 'lua', b + '.lua')]),
]


def run_once(cmd, expected):
    """(processor seconds, wall seconds, peak KiB) of one run, or an error
    string."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile('r') as mem:
        start = time.monotonic()
        p = subprocess.Popen(['/usr/bin/time', '-f', '%M', '-o', mem.name] + cmd,
                             stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.monotonic() - start
        out.seek(0)
        got = out.read()
        words = mem.read().split()
    if status != 0:
        return 'FAILED (status %d)' % (status >> 8)
    if got != expected:
        return 'WRONG output %r' % got[:40]
    return usage.ru_utime + usage.ru_stime, elapsed, int(words[-1])


def main():
    rounds = int(sys.argv[1])
    kwelrun, work, peers_dir = sys.argv[2:5]
    benches = sys.argv[5:]
    wanted = os.environ.get('KWEL_BENCH_PEERS')
    peers = [p for p in PEERS if wanted is None or p[0] in wanted.split(',')]
    impls = [('kwel', lambda p, b: [kwelrun, os.path.join(work, b + '.kwx')])] + peers
    expected = {}
    for b in benches:
        with open(os.path.join(peers_dir, 'expected', b + '.txt'), 'rb') as f:
            expected[b] = f.read()
    results = {(b, name): [] for b in benches for name, _ in impls}
    failed = {}
    for r in range(rounds):
        for b in benches:
            order = impls[r % len(impls):] + impls[:r % len(impls)]
            for name, make in order:
                if (b, name) in failed:
                    continue
                res = run_once(make(peers_dir, b), expected[b])
                if isinstance(res, str):
                    failed[(b, name)] = res
                else:
                    results[(b, name)].append(res)
        print('round %d of %d done' % (r + 1, rounds), file=sys.stderr)

    def median(b, name, which):
        runs = results[(b, name)]
        return (statistics.median(r[which] for r in runs), statistics.median(r[2] for r in runs) / 1024.0)

    status = 0
    for which, title in ((0, 'processor time (user + system)'), (1, 'wall time')):
        print('== %s, median of %d interleaved rounds' % (title, rounds))
        head = '%-13s %15s' % ('benchmark', 'kwel s / MiB')
        for name, _ in peers:
            head += ' %29s' % (name + ' s / MiB (ratios)')
        print(head)
        for b in benches:
            line = '%-13s' % b
            if (b, 'kwel') in failed:
                line += ' %15s' % failed[(b, 'kwel')]
                status = 1
                ours = None
            else:
                ours = median(b, 'kwel', which)
                line += ' %7.3f / %5.1f' % ours
            for name, _ in peers:
                if (b, name) in failed:
                    line += ' %29s' % failed[(b, name)][:29]
                    status = 1
                    continue
                t, m = median(b, name, which)
                cell = '%6.3f / %5.1f' % (t, m)
                if ours:
                    cell += ' (%4.2f %4.2f)' % (ours[0] / t, ours[1] / m)
                line += ' %29s' % cell
            print(line)
    print('(ratios: ours / peer, time then peak memory; records in its record form: '
          'a record and a function that takes it)')
    return status


sys.exit(main())
