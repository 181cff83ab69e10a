#!/usr/bin/env python3
"""Writes a long, deterministic token sentence of stmt.y: random statements
(nested blocks, ifs, loops, calls, assignments, expressions) until at least
N tokens, then EOF. Usage: gen_tokens.py N > tokens.txt"""
import random
import sys

rng = random.Random(20261220)
BINOPS = ['PLUS', 'MINUS', 'TIMES', 'DIV', 'LT', 'GT', 'EQ', 'AND', 'OR']


def expr(d, out):
    r = rng.random()
    if d > 4 or r < 0.3:
        out.append(rng.choice(['NUM', 'IDENT']))
    elif r < 0.65:
        expr(d + 1, out)
        out.append(rng.choice(BINOPS))
        expr(d + 1, out)
    elif r < 0.72:
        out.append(rng.choice(['MINUS', 'NOT']))
        expr(d + 1, out)
    elif r < 0.8:
        out.append('LPAREN')
        expr(d + 1, out)
        out.append('RPAREN')
    elif r < 0.9:
        out += ['IDENT', 'LPAREN']
        for i in range(rng.randrange(4)):
            if i:
                out.append('COMMA')
            expr(d + 1, out)
        out.append('RPAREN')
    else:
        out += ['IDENT', 'ASSIGN']
        expr(d + 1, out)


def stmt(d, out):
    r = rng.random()
    if d > 3 or r < 0.5:
        expr(0, out)
        out.append('SEMI')
    elif r < 0.6:
        out += ['IF', 'LPAREN']
        expr(0, out)
        out.append('RPAREN')
        stmt(d + 1, out)
        if rng.random() < 0.5:
            out.append('ELSE')
            stmt(d + 1, out)
    elif r < 0.7:
        out += ['WHILE', 'LPAREN']
        expr(0, out)
        out.append('RPAREN')
        stmt(d + 1, out)
    elif r < 0.8:
        out.append('RETURN')
        expr(0, out)
        out.append('SEMI')
    else:
        out.append('LBRACE')
        for _ in range(rng.randrange(5)):
            stmt(d + 1, out)
        out.append('RBRACE')


def main():
    n = int(sys.argv[1])
    total = 0
    w = sys.stdout.write
    while total < n:
        out = []
        stmt(0, out)
        total += len(out)
        w(' '.join(out) + '\n')
    w('EOF\n')


main()
