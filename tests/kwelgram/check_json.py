#!/usr/bin/env python3
# check_json.py KWELGRAM CASES_DIR
# "kwelgram conflicts --json" is one JSON document with an object per
# conflict whose fields match the text output on known grammars.
import json, subprocess, sys

kwelgram, cases = sys.argv[1], sys.argv[2]
fail = 0

def run(*args):
    p = subprocess.run([kwelgram, 'conflicts', '--json', '--time-limit', '2'] + list(args),
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)

def check(cond, what):
    global fail
    if not cond:
        print('FAIL:', what)
        fail = 1

def leaves(t):
    if 'children' not in t:
        return [t['symbol']]
    return [s for c in t['children'] for s in leaves(c)]

def point_node(t):
    if 'point' in t:
        return t
    for c in t.get('children', []):
        n = point_node(c)
        if n:
            return n
    return None

# The dangling else: one unifying shift/reduce conflict on ELSE.
d = run(cases + '/dangle/grammar.y')
check(len(d['conflicts']) == 1, 'dangle: one conflict')
c = d['conflicts'][0]
check((c['kind'], c['token'], c['resolved']) == ('shift/reduce', 'ELSE', None), 'dangle: kind, token')
check(c['actions'][0]['action'] == 'shift' and c['actions'][1] == {'action': 'reduce', 'rule': 1},
      'dangle: actions %r' % c['actions'])
check(c['example'] == 'unifying' and c['unifying'] is True, 'dangle: unifying')
check(c['search']['stopped_by'] is None, 'dangle: nothing stopped a successful search')
for side in ('first', 'second'):
    s = c[side]
    check(s['symbols'] == ['IF', 'E', 'THEN', 'IF', 'E', 'THEN', 'stmt', 'ELSE', 'stmt'],
          'dangle %s: symbols %r' % (side, s['symbols']))
    check(s['point'] == 7 and s['symbols'][s['point']] == 'ELSE', 'dangle %s: point' % side)
    # The tree yields the example, and one node holds the conflict point.
    check(leaves(s['derivation']) == s['symbols'], 'dangle %s: tree leaves' % side)
    check(point_node(s['derivation']) is not None, 'dangle %s: no point node' % side)
check(c['first']['derivation'] != c['second']['derivation'], 'dangle: two different trees')
check(point_node(c['second']['derivation'])['rule'] == 1, 'dangle: the reduce tree reduces rule 1')

# A conflict needing two tokens of lookahead: nonunifying, exhausted search,
# examples that agree up to the point and the next token.
d = run(cases + '/lr2/grammar.y')
c = d['conflicts'][0]
check(c['kind'] == 'reduce/reduce' and c['example'] == 'nonunifying' and not c['unifying'],
      'lr2: nonunifying reduce/reduce')
check(c['search']['stopped_by'] == 'exhausted' and c['search']['nodes'] > 0, 'lr2: exhausted')
check(c['first']['symbols'] != c['second']['symbols'], 'lr2: two examples')
check(c['actions'] == [{'action': 'reduce', 'rule': 3}, {'action': 'reduce', 'rule': 4}],
      'lr2: actions')

# Operators without precedence: the suggestion closes each state; with
# --resolved the decisions carry their declaration.
d = run(cases + '/ops/grammar.y')
states = {}
for c in d['conflicts']:
    states.setdefault(c['state'], []).append(c)
check(len(states) == 3, 'ops: three states')
for cs in states.values():
    check('suggestion' in cs[-1] and '"%left PLUS" then "%left TIMES"' in cs[-1]['suggestion'],
          'ops: suggestion %r' % cs[-1].get('suggestion'))
    check(all('suggestion' not in c for c in cs[:-1]), 'ops: one suggestion a state')
d = run('--resolved', cases + '/left/grammar.y')
res = [c for c in d['conflicts'] if c['resolved']]
check(len(res) == 4 and all(c['resolution'].startswith('resolved as ') for c in res),
      'left: resolved conflicts with their decision')
check(any('%left TIMES' in c['resolution'] for c in res), 'left: the deciding declaration')
sys.exit(fail)
