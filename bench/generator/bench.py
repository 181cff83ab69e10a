# bench.py KWELYACC RUNS: generates grammar families at several sizes, each
# in two spellings with the same rules (Kwel actions for kwelyacc, empty C
# actions for bison), runs both generators on each, interleaved round by
# round, and prints the median times, the peak resident memory of each and
# the ratios kwelyacc/bison (below 1: kwelyacc is faster or smaller).
# bench.py KWELYACC RUNS REFERENCE also runs a reference kwelyacc (an older
# build, say) on every grammar and checks that the module, the interface
# and the report are byte for byte the same; a difference fails the run.
import filecmp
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


def commands(n):
    """A command language: assignments of expressions and n one-word
    commands "ID K_i SEMI": n + 9 rules, four items each, about 2n states
    and 2n table cells, so that n = 10000 (more items than a 16-bit count
    holds) still fits the packed table."""
    toks = ["ID", "NUM", "ASSIGN", "SEMI", "PLUS", "LP", "RP", "EOF"] + ["K%d" % i for i in range(n)]
    rules = [
        ("prog", [["cmds", "EOF"]]),
        ("cmds", [[], ["cmds", "cmd"]]),
        ("cmd", [["ID", "ASSIGN", "expr", "SEMI"]] + [["ID", "K%d" % i, "SEMI"] for i in range(n)]),
        ("expr", [["expr", "PLUS", "term"], ["term"]]),
        ("term", [["ID"], ["NUM"], ["LP", "expr", "RP"]]),
    ]
    return toks, [], rules, "prog"


def mixed(n):
    """statements(n) with one-word commands "ID K_j SEMI" added as
    statements until the grammar has 5000 rules: the wide lookahead sets of
    the statement language on a grammar of that size."""
    toks, prec, rules, start = statements(n)
    extra = 5000 - sum(len(a) for _, a in rules)
    toks = toks + ["K%d" % j for j in range(extra)]
    rules = [(lhs, alts + [["ID", "K%d" % j, "SEMI"] for j in range(extra)] if lhs == "stmt" else alts)
             for lhs, alts in rules]
    return toks, prec, rules, start


def shaped(kind, n):
    """A grammar in the shape of a real language's, generated from a fixed
    seed: kind "sql" (many keywords, optional clauses and comma lists, an
    expression grammar decided by precedence), "ruby" (statements and
    expressions interleaved, blocks, calls with and without parentheses,
    precedence) or "cpp" (declarations, declarators, types and an
    expression grammar of levels spelt as nonterminals). n scales the
    number of statement kinds; at n = 1 they have 350 to 600 rules, 150 to
    300 tokens and many gotos."""
    import random
    rng = random.Random({"sql": 11, "ruby": 12, "cpp": 13}[kind] * 1000 + n)
    nkw = {"sql": 230, "ruby": 110, "cpp": 120}[kind]
    nstmt = {"sql": 60, "ruby": 45, "cpp": 40}[kind] * n
    nclause = {"sql": 45, "ruby": 25, "cpp": 30}[kind]
    punct = ["ID", "NUM", "STR", "SEMI", "COMMA", "DOT", "LP", "RP", "LB", "RB", "LS", "RS",
             "COLON", "ASSIGN", "EOF"]
    binops = ["OR", "AND", "EQ", "NE", "LT", "GT", "LE", "GE", "PLUS", "MINUS", "TIMES",
              "DIV", "MOD", "SHL", "SHR", "BAND", "BOR", "XOR", "POW", "CONCAT", "MATCH"]
    kws = ["K%d" % i for i in range(nkw)]
    toks = punct + binops + ["NOT", "TILDE", "INC", "DEC", "ARROW", "QUEST"] + kws
    rules = []
    kw = lambda: rng.choice(kws)
    # Expressions.
    prec = []
    if kind == "cpp":
        groups = [binops[i:i + 2] for i in range(0, len(binops), 2)]
        names = ["e%d" % i for i in range(len(groups) + 1)]
        rules.append(("expr", [["assign_expr"], ["expr", "COMMA", "assign_expr"]]))
        rules.append(("assign_expr", [["cond_expr"], ["unary_expr", "ASSIGN", "assign_expr"]]))
        rules.append(("cond_expr", [[names[0]], [names[0], "QUEST", "expr", "COLON", "assign_expr"]]))
        for i, g in enumerate(groups):
            rules.append((names[i], [[names[i + 1]]] + [[names[i], op, names[i + 1]] for op in g]))
        rules.append((names[-1], [["unary_expr"], ["LP", "type", "RP", names[-1]]]))
        rules.append(("unary_expr", [["postfix_expr"], ["INC", "unary_expr"], ["DEC", "unary_expr"],
                                     ["NOT", names[-1]], ["TILDE", names[-1]], ["MINUS", names[-1]],
                                     ["TIMES", names[-1]], ["BAND", names[-1]], [kw(), "unary_expr"],
                                     [kw(), "LP", "type", "RP"]]))
        rules.append(("postfix_expr", [["primary"], ["postfix_expr", "LS", "expr", "RS"],
                                       ["postfix_expr", "LP", "opt_args", "RP"],
                                       ["postfix_expr", "DOT", "ID"], ["postfix_expr", "ARROW", "ID"],
                                       ["postfix_expr", "INC"], ["postfix_expr", "DEC"]]))
        rules.append(("primary", [["ID"], ["NUM"], ["STR"], ["LP", "expr", "RP"],
                                  ["ID", "LT", "type_list", "GT"]]))
    else:
        for i in range(0, len(binops), 2):
            prec.append("%left " + " ".join(binops[i:i + 2]))
        prec.append("%right UNARY")
        alts = [["expr", op, "expr"] for op in binops]
        alts += [[u, "expr", "%prec", "UNARY"] for u in ("NOT", "TILDE", "MINUS")]
        alts += [["primary"]]
        rules.append(("expr", alts))
        prim = [["ID"], ["NUM"], ["STR"], ["LP", "expr", "RP"], ["primary", "DOT", "ID"],
                ["ID", "LP", "opt_args", "RP"], ["primary", "LS", "expr", "RS"]]
        prim += [[kw(), "LP", "opt_args", "RP"] for _ in range(12)]
        if kind == "ruby":
            prim += [["primary", "DOT", "ID", "block"], ["LS", "opt_args", "RS"],
                     ["LB", "opt_pairs", "RB"], ["ID", "block"]]
            rules.append(("opt_pairs", [[], ["pairs"]]))
            rules.append(("pairs", [["pair"], ["pairs", "COMMA", "pair"]]))
            rules.append(("pair", [["expr", "ARROW", "expr"], ["ID", "COLON", "expr"]]))
        rules.append(("primary", prim))
    rules.append(("opt_args", [[], ["args"]]))
    first = "assign_expr" if kind == "cpp" else "expr"
    rules.append(("args", [[first], ["args", "COMMA", first]]))
    # Types.
    rules.append(("type", [[kw()] for _ in range(14)] + [["ID"], ["type", "TIMES"],
                                                        ["type", "LS", "RS"], ["ID", "DOT", "ID"]]))
    rules.append(("type_list", [["type"], ["type_list", "COMMA", "type"]]))
    # Clauses and lists shared by the statements.
    parts = []
    for j in range(nclause):
        c = "clause%d" % j
        item = rng.choice([[first], ["ID"], ["ID", kw(), first], [first, kw()], ["type", "ID"]])
        rules.append(("item%d" % j, [item, ["ID", "ASSIGN", first]]))
        rules.append(("list%d" % j, [["item%d" % j], ["list%d" % j, "COMMA", "item%d" % j]]))
        k1, k2 = kw(), kw()
        rules.append(("opt_" + c, [[], [k1, first], [k1, k2, "list%d" % j]]))
        parts += ["opt_" + c, "list%d" % j]
    rules.append(("block", [["LB", "stmts", "RB"]]))
    body = parts + [first, "ID", "block", "type"]
    stmts = []
    for i in range(nstmt):
        s = "s%d" % i
        head = [kws[i % nkw]] + ([kws[(7 * i + 3) % nkw]] if i >= nkw else [])
        a = head + [rng.choice(body) for _ in range(rng.randrange(1, 5))]
        b = head + [rng.choice(body) for _ in range(rng.randrange(1, 4))] + ["block"]
        rules.append((s, [a, b]))
        stmts.append([s])
    end = ["SEMI"] if kind != "ruby" else []
    rules.insert(0, ("stmt", stmts + [[first]] + [["error", "SEMI"]]))
    rules.insert(0, ("stmts", [[], ["stmts", "stmt"] + end]))
    rules.insert(0, ("prog", [["stmts", "EOF"]]))
    # Unused keywords are still declared, as in a real grammar's token list.
    return toks + ["UNARY"], prec, rules, "prog"


def spell(kind, toks, prec, rules, start):
    out = []
    if kind == "kwel":
        out.append("%token " + " ".join(toks))
    else:
        out.append("%token " + " ".join(t for t in toks if t != "UMINUS") + " UMINUS")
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


def run_measured(cmd, cwd):
    """Runs cmd in cwd under /usr/bin/time (whose own small size is what a
    forked child starts from, not this interpreter's); returns (seconds,
    peak resident set in KB)."""
    rss_file = os.path.join(cwd, "rss.txt")
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit("failed: %s in %s" % (" ".join(cmd), cwd))
    with open(rss_file) as f:
        return t, int(f.read().split()[-1])


def measure(cmds, cwd, runs):
    """Runs the commands round by round (the order alternating), runs
    rounds; returns for each the median time and the largest peak RSS."""
    times = [[] for _ in cmds]
    peaks = [0 for _ in cmds]
    for r in range(runs):
        order = range(len(cmds)) if r % 2 == 0 else reversed(range(len(cmds)))
        for i in order:
            t, rss = run_measured(cmds[i], cwd)
            times[i].append(t)
            peaks[i] = max(peaks[i], rss)
    return [statistics.median(t) for t in times], peaks


def main():
    yacc = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2])
    reference = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    differ = []
    cases = [("statements", statements, n) for n in (5, 50, 200, 600, 1200)]
    cases += [("levels", levels, n) for n in (10, 50, 105)]
    # 5000 rules: the statement language filled up with commands; 5000 and
    # 10000 rules of commands (the latter with more than 32767 items).
    cases += [("mixed", mixed, 1200), ("commands", commands, 4991), ("commands", commands, 9991)]
    # The shapes users bring: 350 to 600 rules, 150 to 300 tokens.
    cases += [(kind, lambda n, kind=kind: shaped(kind, n), 1) for kind in ("sql", "ruby", "cpp")]
    print("%-16s %6s %7s %9s %9s %6s %8s %8s %6s%s" % (
        "grammar", "rules", "states", "kwelyacc", "bison", "ratio", "kw peak", "bi peak", "ratio",
        "  output" if reference else ""))
    with tempfile.TemporaryDirectory() as d:
        for name, family, n in cases:
            toks, prec, rules, start = family(n)
            sub = os.path.join(d, "%s%d" % (name, n))
            os.mkdir(sub)
            with open(os.path.join(sub, "g.y"), "w") as f:
                f.write(spell("kwel", toks, prec, rules, start))
            with open(os.path.join(sub, "b.y"), "w") as f:
                f.write(spell("bison", toks, prec, rules, start))
            (k, b), (kp, bp) = measure([[yacc, "g.y"], ["bison", "-Wnone", "-o", "b.c", "b.y"]],
                                       sub, runs)
            subprocess.run([yacc, "-v", "g.y"], cwd=sub, stderr=subprocess.DEVNULL)
            states = "?"
            with open(os.path.join(sub, "g.output")) as f:
                last = f.read().rstrip().split("\n")[-1]
                states = last.split()[-2]
            same = ""
            if reference:
                ref = os.path.join(sub, "ref")
                os.mkdir(ref)
                with open(os.path.join(ref, "g.y"), "w") as f:
                    f.write(spell("kwel", toks, prec, rules, start))
                subprocess.run([reference, "-v", "g.y"], cwd=ref, stderr=subprocess.DEVNULL)
                outputs = ["g.ml", "g.mli", "g.output"]
                if all(filecmp.cmp(os.path.join(sub, o), os.path.join(ref, o), shallow=False)
                       for o in outputs):
                    same = "  same"
                else:
                    same = "  DIFFERENT"
                    differ.append("%s-%d" % (name, n))
            nrules = sum(len(a) for _, a in rules)
            print("%-16s %6d %7s %7.1fms %7.1fms %6.2f %6.1fMB %6.1fMB %6.2f%s" % (
                "%s-%d" % (name, n), nrules, states, k * 1000, b * 1000, k / b,
                kp / 1024, bp / 1024, kp / bp, same))
            sys.stdout.flush()
    if differ:
        sys.exit("output differs from the reference's: " + " ".join(differ))


if __name__ == "__main__":
    main()
