#!/usr/bin/env python3
"""lexgen.py: the lexer benchmark's own table builder.

From the token set below (regular expressions in the common subset of the
peer's syntax: "strings", [classes] with ranges, escapes and ^, ., *, +, ?,
| and parentheses), builds the deterministic automaton (Thompson NFA, then
subset construction, longest match with the earliest rule first) and packs
it into the tables the runtime's lexer engines read:

  base_row, backtrack_action, default_state, transition, transition_check

each a list of signed 16-bit numbers. A state whose only future is its own
action gets base -1-action (the engine returns at once); an accepting state
with moves gets its action in backtrack_action. Rows are packed first fit
into transition / transition_check, keyed by the owning state; a state's
default is -1 (no move).

  lexgen.py tables OUT      writes the packed tables (binary, below)
  lexgen.py flex OUT.l      writes the same token set for the peer
  lexgen.py eof -           prints the number of the end-of-input action

Binary layout: "KLXT", then five tables, each a little-endian 32-bit count
followed by that many little-endian 16-bit numbers, in the order above;
then the number of actions and their names, one per line.
"""
import struct
import sys

# The token set: C-shaped. Order is priority among matches of equal length.
KEYWORDS = ["int", "char", "if", "else", "while", "for", "return", "struct", "void",
            "static", "const", "unsigned", "break", "continue", "sizeof", "switch",
            "case", "default", "do", "typedef", "long", "short", "enum", "extern"]
OPERATORS = ["<<=", ">>=", "->", "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=",
             "==", "!=", "<=", ">=", "<<", ">>", "&&", "||", "+", "-", "*", "/", "%", "=",
             "!", "<", ">", "&", "|", "^", "~", "?", ":", ";", ",", ".", "(", ")", "[",
             "]", "{", "}"]


def quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


RULES = [("WS", r"[ \t\r\n]+")]
RULES += [("KW_" + k.upper(), quote(k)) for k in KEYWORDS]
RULES += [
    ("IDENT", r"[A-Za-z_][A-Za-z0-9_]*"),
    ("HEX", r"0[xX][0-9a-fA-F]+"),
    ("FLOAT", r"[0-9]+\.[0-9]+([eE][-+]?[0-9]+)?"),
    ("INT", r"[0-9]+"),
    ("STRING", r'\"([^"\\\n]|\\.)*\"'),
    ("CHAR", r"'([^'\\\n]|\\.)'"),
    ("LINE_COMMENT", r'"//"[^\n]*'),
    ("BLOCK_COMMENT", r'"/*"([^*]|"*"+[^*/])*"*"+"/"'),
]
RULES += [("OP%d" % i, quote(o)) for i, o in enumerate(OPERATORS)]
RULES += [("OTHER", r"(.|\n)")]
EOF_ACTION = len(RULES)  # the end-of-input rule, on character 256 from the start
NAMES = [n for n, _ in RULES] + ["EOF"]

ALL = frozenset(range(256))


# ---- regular expressions to NFA -------------------------------------------

class NFA:
    def __init__(self):
        self.eps = []    # state -> list of states
        self.moves = []  # state -> list of (charset, state)
        self.accept = {}  # state -> rule

    def new(self):
        self.eps.append([])
        self.moves.append([])
        return len(self.eps) - 1


class Parser:
    """Recursive descent over one expression; returns (start, end) NFA states."""

    def __init__(self, nfa, text):
        self.n, self.t, self.i = nfa, text, 0

    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else None

    def take(self):
        c = self.t[self.i]
        self.i += 1
        return c

    def escape(self):
        c = self.take()
        return {"n": 10, "t": 9, "r": 13, "0": 0}.get(c, ord(c))

    def parse(self):
        s, e = self.alt()
        if self.i != len(self.t):
            raise SystemExit("lexgen: trailing text in " + self.t)
        return s, e

    def alt(self):
        s, e = self.seq()
        while self.peek() == "|":
            self.take()
            s2, e2 = self.seq()
            ns, ne = self.n.new(), self.n.new()
            self.n.eps[ns] += [s, s2]
            self.n.eps[e].append(ne)
            self.n.eps[e2].append(ne)
            s, e = ns, ne
        return s, e

    def seq(self):
        s = e = self.n.new()
        while self.peek() not in (None, "|", ")"):
            a, b = self.postfix()
            self.n.eps[e].append(a)
            e = b
        return s, e

    def postfix(self):
        s, e = self.atom()
        while self.peek() in ("*", "+", "?"):
            op = self.take()
            ns, ne = self.n.new(), self.n.new()
            self.n.eps[ns].append(s)
            self.n.eps[e].append(ne)
            if op in "*?":
                self.n.eps[ns].append(ne)
            if op in "*+":
                self.n.eps[e].append(s)
            s, e = ns, ne
        return s, e

    def chars(self, cs):
        s, e = self.n.new(), self.n.new()
        self.n.moves[s].append((frozenset(cs), e))
        return s, e

    def atom(self):
        c = self.take()
        if c == "(":
            r = self.alt()
            assert self.take() == ")"
            return r
        if c == '"':
            s = e = self.n.new()
            while self.peek() != '"':
                ch = self.escape() if self.take() == "\\" else ord(self.t[self.i - 1])
                a, b = self.chars([ch])
                self.n.eps[e].append(a)
                e = b
            self.take()
            return s, e
        if c == "[":
            neg = self.peek() == "^"
            if neg:
                self.take()
            cs = set()
            while self.peek() != "]":
                lo = self.escape() if self.take() == "\\" else ord(self.t[self.i - 1])
                if self.peek() == "-" and self.t[self.i + 1] != "]":
                    self.take()
                    hi = self.escape() if self.take() == "\\" else ord(self.t[self.i - 1])
                    cs.update(range(lo, hi + 1))
                else:
                    cs.add(lo)
            self.take()
            return self.chars(ALL - cs if neg else cs)
        if c == ".":
            return self.chars(ALL - {10})
        if c == "\\":
            return self.chars([self.escape()])
        return self.chars([ord(c)])


def build_nfa():
    nfa = NFA()
    start = nfa.new()
    for rule, (_, text) in enumerate(RULES):
        s, e = Parser(nfa, text).parse()
        nfa.eps[start].append(s)
        nfa.accept[e] = rule
    return nfa, start


# ---- subset construction ----------------------------------------------------

def closure(nfa, states):
    stack, seen = list(states), set(states)
    while stack:
        for t in nfa.eps[stack.pop()]:
            if t not in seen:
                seen.add(t)
                stack.append(t)
    return frozenset(seen)


def build_dfa():
    nfa, start = build_nfa()
    first = closure(nfa, [start])
    index = {first: 0}
    sets = [first]
    rows = []  # dfa state -> {char: dfa state}
    accept = []  # dfa state -> rule or None
    k = 0
    while k < len(sets):
        cur = sets[k]
        targets = {}
        for s in cur:
            for cs, t in nfa.moves[s]:
                for ch in cs:
                    targets.setdefault(ch, set()).add(t)
        row = {}
        by_set = {}
        for ch, ts in targets.items():
            key = frozenset(ts)
            if key not in by_set:
                by_set[key] = closure(nfa, ts)
            d = by_set[key]
            if d not in index:
                index[d] = len(sets)
                sets.append(d)
            row[ch] = index[d]
        rows.append(row)
        rules = [nfa.accept[s] for s in cur if s in nfa.accept]
        accept.append(min(rules) if rules else None)
        k += 1
    # The end of input is a move of the start state only.
    final_eof = len(rows)
    rows.append({})
    accept.append(EOF_ACTION)
    rows[0][256] = final_eof
    return rows, accept


# ---- packing ----------------------------------------------------------------

def pack(rows, accept):
    n = len(rows)
    base, backtrk, default = [0] * n, [-1] * n, [-1] * n
    trans, check = [], []
    used = set()
    # Dense rows first: they are the hardest to place.
    order = sorted(range(n), key=lambda s: -len(rows[s]))
    for s in order:
        row = rows[s]
        if not row:
            base[s] = -1 - accept[s]
            continue
        if accept[s] is not None:
            backtrk[s] = accept[s]
        keys = sorted(row)
        b = 0
        while b in used or any(check[b + c] != -1 for c in keys if b + c < len(check)):
            b += 1
        used.add(b)
        need = b + 257
        if len(check) < need:
            check += [-1] * (need - len(check))
            trans += [-1] * (need - len(trans))
        for c in keys:
            check[b + c] = s
            trans[b + c] = row[c]
        base[s] = b
    for t in (base, backtrk, default, trans, check):
        assert all(-32768 <= x < 32768 for x in t)
    return base, backtrk, default, trans, check


def write_tables(path):
    rows, accept = build_dfa()
    tables = pack(rows, accept)
    with open(path, "wb") as f:
        f.write(b"KLXT")
        for t in tables:
            f.write(struct.pack("<I", len(t)))
            f.write(struct.pack("<%dh" % len(t), *t))
        f.write(("%d\n" % len(NAMES)).encode())
        for name in NAMES:
            f.write((name + "\n").encode())
    print("lexgen: %d states, %d packed cells, %d actions" % (len(rows), len(tables[3]), len(NAMES)),
          file=sys.stderr)


def write_flex(path):
    with open(path, "w") as f:
        f.write("%option noyywrap noinput nounput never-interactive\n")
        f.write("%%\n")
        for rule, (_, text) in enumerate(RULES):
            f.write("%s\treturn %d;\n" % (text, rule))
        f.write("<<EOF>>\treturn %d;\n%%%%\n" % EOF_ACTION)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("tables", "flex", "eof"):
        sys.exit("usage: lexgen.py tables|flex|eof OUT")
    if sys.argv[1] == "eof":
        print(EOF_ACTION)
    else:
        (write_tables if sys.argv[1] == "tables" else write_flex)(sys.argv[2])
