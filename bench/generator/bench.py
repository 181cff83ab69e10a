# bench.py KWELYACC RUNS: generates grammar families at several sizes, each
# in two spellings with the same rules (Kwel actions for kwelyacc, empty C
# actions for bison), runs both generators on each and prints the medians
# and their ratio.
import os
import statistics
import subprocess
import sys
import tempfile
import time


def statements(n):
    """A statement language with n statement kinds over one expression
    grammar with precedences: about 3n + 25 rules; n = 1200 comes close to
    the packed table's limit."""
    toks = ["ID", "NUM", "SEMI", "COMMA", "LP", "RP", "LB", "RB",
            "PLUS", "MINUS", "TIMES", "DIV", "LT", "EQ", "EOF"]
    toks += ["KW%d" % i for i in range(n)] + ["ELSE%d" % i for i in range(n)]
    prec = ["%nonassoc LT EQ", "%left PLUS MINUS", "%left TIMES DIV", "%right UMINUS"]
    rules = [
        ("prog", [["stmts", "EOF"]]),
        ("stmts", [[], ["stmts", "stmt"]]),
        ("stmt", [["s%d" % i] for i in range(n)] + [["block"], ["error", "SEMI"]]),
    ]
    for i in range(n):
        rules.append(("s%d" % i, [["KW%d" % i, "expr", "SEMI"],
                                 ["KW%d" % i, "ID", "LP", "args", "RP", "block"],
                                 ["KW%d" % i, "block", "ELSE%d" % i, "block"]]))
    rules += [
        ("block", [["LB", "stmts", "RB"]]),
        ("args", [[], ["arglist"]]),
        ("arglist", [["expr"], ["arglist", "COMMA", "expr"]]),
        ("expr", [["expr", op, "expr"] for op in ["PLUS", "MINUS", "TIMES", "DIV", "LT", "EQ"]]
         + [["MINUS", "expr", "%prec", "UMINUS"], ["ID"], ["NUM"], ["LP", "expr", "RP"],
            ["ID", "LP", "args", "RP"]]),
    ]
    return toks, prec, rules, "prog"


def levels(n):
    """An expression grammar with n precedence levels spelt as nonterminals
    (e_i : e_i OP_i e_(i+1) | e_(i+1)), with nullable suffixes: long chains
    of unit rules and includes edges."""
    toks = ["ID", "LP", "RP", "EOF"] + ["OP%d" % i for i in range(n)] + ["POST%d" % i for i in range(n)]
    rules = [("prog", [["e0", "EOF"]])]
    for i in range(n):
        nxt = "e%d" % (i + 1)
        rules.append(("e%d" % i, [["e%d" % i, "OP%d" % i, nxt, "post%d" % i], [nxt]]))
        rules.append(("post%d" % i, [[], ["POST%d" % i]]))
    rules.append(("e%d" % n, [["ID"], ["LP", "e0", "RP"]]))
    return toks, [], rules, "prog"


def spell(kind, toks, prec, rules, start):
    out = []
    if kind == "kwel":
        out.append("%token " + " ".join(toks))
    else:
        out.append("%token " + " ".join(toks) + " UMINUS")
    out += prec
    out.append("%start " + start)
    if kind == "kwel":
        out.append("%type <unit> " + start)
    out.append("%%")
    act = "{ () }" if kind == "kwel" else "{ }"
    for lhs, alts in rules:
        out.append(lhs + " : " + "\n  | ".join(" ".join(a) + " " + act for a in alts) + " ;")
    out.append("%%")
    return "\n".join(out) + "\n"


def median_time(cmd, cwd, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t0)
        if r.returncode != 0:
            sys.exit("failed: %s in %s" % (" ".join(cmd), cwd))
    return statistics.median(times)


def main():
    yacc = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2])
    cases = [("statements", statements, n) for n in (5, 50, 200, 600, 1200)]
    cases += [("levels", levels, n) for n in (10, 50, 105)]
    print("%-16s %6s %7s %9s %9s %7s" % ("grammar", "rules", "states", "kwelyacc", "bison", "ratio"))
    with tempfile.TemporaryDirectory() as d:
        for name, family, n in cases:
            toks, prec, rules, start = family(n)
            sub = os.path.join(d, "%s%d" % (name, n))
            os.mkdir(sub)
            with open(os.path.join(sub, "g.y"), "w") as f:
                f.write(spell("kwel", toks, prec, rules, start))
            with open(os.path.join(sub, "b.y"), "w") as f:
                f.write(spell("bison", toks, prec, rules, start))
            k = median_time([yacc, "g.y"], sub, runs)
            b = median_time(["bison", "-Wnone", "-o", "b.c", "b.y"], sub, runs)
            subprocess.run([yacc, "-v", "g.y"], cwd=sub, stderr=subprocess.DEVNULL)
            states = "?"
            with open(os.path.join(sub, "g.output")) as f:
                last = f.read().rstrip().split("\n")[-1]
                states = last.split()[-2]
            nrules = sum(len(a) for _, a in rules)
            print("%-16s %6d %7s %8.1fms %8.1fms %7.2f" % (
                "%s-%d" % (name, n), nrules, states, k * 1000, b * 1000, k / b))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
