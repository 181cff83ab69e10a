#!/usr/bin/env python3
"""gen_input.py MEGABYTES OUT: a C-shaped input for the lexer benchmark.

Deterministic (fixed seed): a pool of generated lines (declarations,
statements with identifiers, keywords, decimal, hexadecimal and float
numbers, strings and characters with escapes, both comment kinds, operators
that share prefixes) is sampled until the size is reached.
"""
import random
import sys

rng = random.Random(20270101)
KW = ["int", "char", "if", "else", "while", "for", "return", "struct", "void", "static",
      "const", "unsigned", "break", "continue", "sizeof", "switch", "case", "default"]
OPS = ["+", "-", "*", "/", "%", "<<", ">>", "<", "<=", ">", ">=", "==", "!=", "&", "&&",
       "|", "||", "^", "+=", "-=", "<<=", ">>=", "->", "."]
WORDS = ["count", "buffer", "next", "node", "len", "i", "j", "k", "value", "state", "table",
         "interior", "format", "whilst", "if_ready", "returned", "x1", "_tmp", "ptr", "size_t"]


def ident():
    w = rng.choice(WORDS)
    return w if rng.random() < 0.7 else w + "_" + str(rng.randrange(100))


def number():
    r = rng.random()
    if r < 0.6:
        return str(rng.randrange(100000))
    if r < 0.8:
        return "0x%X" % rng.randrange(1 << 24)
    return "%d.%de%+d" % (rng.randrange(1000), rng.randrange(1000), rng.randrange(-30, 30))


def string():
    parts = []
    for _ in range(rng.randrange(1, 8)):
        r = rng.random()
        if r < 0.15:
            parts.append(rng.choice(["\\n", "\\t", "\\\"", "\\\\", "\\x41"]))
        else:
            parts.append(rng.choice(WORDS + ["%d", "%s: ", " = ", "hello, world"]))
    return '"' + " ".join(parts) + '"'


def operand():
    r = rng.random()
    if r < 0.5:
        return ident()
    if r < 0.75:
        return number()
    if r < 0.85:
        return string()
    if r < 0.92:
        return rng.choice(["'a'", "'\\n'", "'\\''", "'0'"])
    return ident() + "[" + ident() + "]"


def expr(depth=0):
    e = operand()
    for _ in range(rng.randrange(0, 4 - depth if depth < 3 else 1)):
        e += " " + rng.choice(OPS) + " " + (expr(depth + 1) if rng.random() < 0.2 else operand())
    if depth and rng.random() < 0.3:
        e = "(" + e + ")"
    return e


def line():
    r = rng.random()
    ind = "    " * rng.randrange(0, 4)
    if r < 0.35:
        return ind + ident() + " = " + expr() + ";"
    if r < 0.45:
        return ind + rng.choice(KW[:2] + ["unsigned", "const char *"]) + " " + ident() + " = " + expr() + ";"
    if r < 0.55:
        return ind + rng.choice(["if", "while"]) + " (" + expr() + ") {"
    if r < 0.6:
        return ind + "for (i = 0; i < " + number() + "; i++) {"
    if r < 0.7:
        return ind + "return " + expr() + ";"
    if r < 0.8:
        return ind + "// " + " ".join(rng.choice(WORDS + ["*", "/", "\"", "if"]) for _ in range(6))
    if r < 0.88:
        return ind + "/* " + " ".join(rng.choice(WORDS + ["*", "**", "/", "*/x"][:3]) for _ in range(8)) + " */"
    if r < 0.95:
        return ind + ident() + "(" + ", ".join(expr(2) for _ in range(rng.randrange(0, 4))) + ");"
    return ind + "}"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_input.py MEGABYTES OUT")
    size = int(float(sys.argv[1]) * 1000000)
    pool = [(line() + "\n").encode() for _ in range(5000)]
    out, n = [], 0
    while n < size:
        ln = pool[rng.randrange(len(pool))]
        out.append(ln)
        n += len(ln)
    with open(sys.argv[2], "wb") as f:
        f.write(b"".join(out))


if __name__ == "__main__":
    main()
