#!/usr/bin/env python3
"""host_per_instr.py [BENCH...]: host instructions per bytecode instruction
executed, per benchmark of this folder (default: all nine), two figures:

  interp  the host instructions of kwel_interprete itself (its exclusive
          cost under callgrind: the handlers and what is inlined in them,
          not the functions they call: primitives, the collector, ...),
  whole   every host instruction of the run (start-up, loading, collector,
          primitives, exit),

each divided by the bytecode instructions that the run executes, as the
instrumented build (cmake -DKWEL_COUNT_INSTR=ON) counts them ("instructions
executed" of KWEL_INSTR_COUNT; a fused pair counts as its two instructions).
The host counts come from the release build under valgrind's callgrind,
which counts instructions exactly whatever the machine's load.

KWEL_BIN: the release binaries (default build/release/bin); KWEL_COUNT_BIN:
the instrumented ones (default build/count/bin, configured and built, the
runtime and the two tools only, when missing). Every run's output is
checked against peers/expected/. Prints one line per benchmark and the
means (plain arithmetic means of the per-benchmark figures)."""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ALL = ['fib', 'tak', 'closures', 'binary_trees', 'nbody', 'exceptions', 'strings', 'sieve',
       'records']


def ensure_count_build(bin_dir):
    if os.path.exists(os.path.join(bin_dir, 'kwelrun')):
        return bin_dir
    build = os.path.join(ROOT, 'build', 'count')
    subprocess.check_call(['cmake', '-S', ROOT, '-B', build, '-DCMAKE_BUILD_TYPE=Release',
                           '-DKWEL_COUNT_INSTR=ON'], stdout=subprocess.DEVNULL)
    subprocess.check_call(['cmake', '--build', build, '-j', '6', '--target', 'kwelrun',
                           'kwelasm'], stdout=subprocess.DEVNULL)
    return os.path.join(build, 'bin')


def check_output(name, got):
    with open(os.path.join(HERE, 'peers', 'expected', name + '.txt'), 'rb') as f:
        if f.read() != got:
            sys.exit('host_per_instr: %s: wrong output %r' % (name, got[:60]))


def bytecode_count(count_bin, kwx, name, work):
    counts = os.path.join(work, name + '.counts')
    env = dict(os.environ, KWEL_INSTR_COUNT=counts)
    out = subprocess.run([os.path.join(count_bin, 'kwelrun'), kwx], env=env,
                         stdout=subprocess.PIPE, check=True).stdout
    check_output(name, out)
    with open(counts) as f:
        m = re.search(r'instructions executed: (\d+)', f.read())
    return int(m.group(1))


def host_counts(rel_bin, kwx, name, work):
    """(instructions of the whole run, exclusive instructions of kwel_interprete)."""
    cg = os.path.join(work, name + '.cg')
    p = subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=' + cg,
                        os.path.join(rel_bin, 'kwelrun'), kwx],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    check_output(name, p.stdout)
    total = int(re.search(r'Collected : (\d+)', p.stderr.decode()).group(1))
    ann = subprocess.run(['callgrind_annotate', '--threshold=100', '--inclusive=no', cg],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    interp = None
    for line in ann.splitlines():
        m = re.match(r'\s*([\d,]+)\s.*:kwel_interprete\b', line)
        if m:
            interp = int(m.group(1).replace(',', ''))
            break
    if interp is None:
        sys.exit('host_per_instr: %s: no kwel_interprete in the profile' % name)
    return total, interp


def main():
    benches = sys.argv[1:] or ALL
    rel_bin = os.environ.get('KWEL_BIN', os.path.join(ROOT, 'build', 'release', 'bin'))
    count_bin = ensure_count_build(
        os.environ.get('KWEL_COUNT_BIN', os.path.join(ROOT, 'build', 'count', 'bin')))
    rows = []
    with tempfile.TemporaryDirectory() as work:
        print('%-13s %14s %14s %14s %7s %7s' % ('benchmark', 'bytecode', 'interp host',
                                                 'whole host', 'interp', 'whole'))
        for b in benches:
            kwx = os.path.join(work, b + '.kwx')
            subprocess.check_call([os.path.join(rel_bin, 'kwelasm'),
                                   os.path.join(HERE, b + '.kwasm'), '-o', kwx])
            n = bytecode_count(count_bin, kwx, b, work)
            total, interp = host_counts(rel_bin, kwx, b, work)
            rows.append((interp / n, total / n))
            print('%-13s %14d %14d %14d %7.2f %7.2f' % (b, n, interp, total, interp / n,
                                                         total / n))
            sys.stdout.flush()
    print('%-13s %14s %14s %14s %7.2f %7.2f' % ('mean', '', '', '',
                                                 sum(r[0] for r in rows) / len(rows),
                                                 sum(r[1] for r in rows) / len(rows)))


main()
