#!/usr/bin/env python3
"""profile_overhead.py ROUNDS KWELRUN WORKDIR EXPECTED BENCH...: the cost of
the profiles. Every benchmark WORKDIR/BENCH.kwx runs under KWELRUN in these
modes, interleaved round by round (the order rotates): plain; with
KWEL_PROFILE (samples of processor time at KWEL_PROFILE_HZ, default 1000);
with KWEL_ALLOC_PROFILE; and, when KWEL_BASE_BIN names the bin folder of a
build without the profiles, that build plain (the cost of the profiles when
off; its lib folder beside it goes on LD_LIBRARY_PATH). Every run's output must equal EXPECTED/BENCH.txt. Prints the median
processor time (user + system) of each mode and its ratio to plain; the
profiler's own files are checked to hold at least one line."""
import os
import statistics
import subprocess
import sys
import tempfile


def run_once(cmd, env, expected):
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        out.seek(0)
        got = out.read()
    if status != 0:
        return 'FAILED (status %d)' % (status >> 8)
    if got != expected:
        return 'WRONG output'
    return usage.ru_utime + usage.ru_stime


def main():
    rounds = int(sys.argv[1])
    kwelrun, work, expected_dir = sys.argv[2:5]
    benches = sys.argv[5:]
    base = os.environ.get('KWEL_BASE_BIN')
    clean = {k: v for k, v in os.environ.items()
             if k not in ('KWEL_PROFILE', 'KWEL_ALLOC_PROFILE', 'KWEL_BASE_BIN')}
    folded = os.path.join(work, 'time.folded')
    allocs = os.path.join(work, 'alloc.folded')
    modes = [('plain', kwelrun, clean),
             ('time', kwelrun, dict(clean, KWEL_PROFILE=folded)),
             ('alloc', kwelrun, dict(clean, KWEL_ALLOC_PROFILE=allocs))]
    if base:
        # The base build's own library, beside its bin folder.
        lib = os.path.join(os.path.dirname(os.path.abspath(base)), 'lib')
        modes.append(('base', os.path.join(base, 'kwelrun'), dict(clean, LD_LIBRARY_PATH=lib)))
    expected = {}
    for b in benches:
        with open(os.path.join(expected_dir, b + '.txt'), 'rb') as f:
            expected[b] = f.read()
    results = {(b, m[0]): [] for b in benches for m in modes}
    failed = {}
    for r in range(rounds):
        for b in benches:
            order = modes[r % len(modes):] + modes[:r % len(modes)]
            for name, exe, env in order:
                if (b, name) in failed:
                    continue
                res = run_once([exe, os.path.join(work, b + '.kwx')], env, expected[b])
                if isinstance(res, str):
                    failed[(b, name)] = res
                    continue
                results[(b, name)].append(res)
                out = {'time': folded, 'alloc': allocs}.get(name)
                if out and os.path.getsize(out) == 0:
                    failed[(b, name)] = 'EMPTY profile'
        print('round %d of %d done' % (r + 1, rounds), file=sys.stderr)
    print('== processor time (user + system), median of %d interleaved rounds; '
          'ratio to plain' % rounds)
    head = '%-13s %9s' % ('benchmark', 'plain s')
    for name, _, _ in modes[1:]:
        head += ' %18s' % (name + ' s (ratio)')
    print(head)
    status = 0
    for b in benches:
        if (b, 'plain') in failed:
            print('%-13s %s' % (b, failed[(b, 'plain')]))
            status = 1
            continue
        plain = statistics.median(results[(b, 'plain')])
        line = '%-13s %9.3f' % (b, plain)
        for name, _, _ in modes[1:]:
            if (b, name) in failed:
                line += ' %18s' % failed[(b, name)][:18]
                status = 1
                continue
            t = statistics.median(results[(b, name)])
            line += ' %18s' % ('%.3f (%.3f)' % (t, t / plain))
        print(line)
    print('(time: KWEL_PROFILE at %s Hz; alloc: KWEL_ALLOC_PROFILE; base: the build '
          'in KWEL_BASE_BIN, plain)' % os.environ.get('KWEL_PROFILE_HZ', '1000'))
    return status


sys.exit(main())
