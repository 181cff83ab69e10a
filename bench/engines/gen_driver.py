#!/usr/bin/env python3
"""Writes the bytecode parse loop of the engine benchmark (assembly for
kwelasm): the tables of a module written by kwelyacc, a lexer automaton of
one character per token, and a driver that runs the lexer and parser engines
as primitives in a loop, the way the language library's parser driver does:
a request code from kwel_parse_engine selects the step (a token from
kwel_lex_engine and the lexer's action, the semantic action through the
actions array, stack growth). Every action returns unit but the entry rule's,
which raises the exception that ends the parse.

Usage: gen_driver.py module.ml tokens.txt PARSES > driver.kwasm
The program parses the sentence PARSES times (0: it only loads) and halts;
a syntax error or a stack request it does not expect exits with status 3."""
import re
import sys

STACK = 10000  # stack capacity: deeper than any sentence of gen_tokens.py


def module_tables(text):
    def string(name):
        m = re.search(r'^let %s = "(.*?)"\n' % name, text, re.S | re.M)
        body = m.group(1).replace("\\\n", "")
        return bytes(int(d) for d in re.findall(r"\\(\d{3})", body))

    def array(name):
        m = re.search(r"^let %s = \[\|\n(.*?)\|\]" % name, text, re.S | re.M)
        return re.findall(r"^\s*(\d+) \(\* (\S+) \*\);", m.group(1), re.M)

    def names(name):
        m = re.search(r'^let %s = "\\\n(.*?)  "\n' % name, text, re.S | re.M)
        return re.findall(r"^  (\S+)\\000\\$", m.group(1), re.M)

    t = {k: string("yy" + k) for k in
         ("lhs", "len", "defred", "dgoto", "sindex", "rindex", "gindex", "table", "check")}
    t["tablesize"] = int(re.search(r"^let yytablesize = (\d+)$", text, re.M).group(1))
    t["const"] = array("yytransl_const")
    t["block"] = array("yytransl_block")
    t["names_const"] = names("yynames_const")
    t["names_block"] = names("yynames_block")
    t["entry"] = int(re.search(r"yyparse yytables (\d+)", text).group(1))
    return t


def lit(b):
    return '"' + "".join("\\x%02X" % c for c in b) + '"'


def shorts(vals):
    return lit(b"".join((v & 0xFFFF).to_bytes(2, "little") for v in vals))


def main():
    text = open(sys.argv[1]).read()
    sentence = open(sys.argv[2]).read().split()
    parses = int(sys.argv[3])
    t = module_tables(text)
    # Token kinds: constant constructors by number, then the ones with an
    # argument by tag; the lexer's action k makes kind k, read as letter k.
    kinds = [(name, False, i) for i, (_, name) in enumerate(t["const"])]
    kinds += [(name, True, i) for i, (_, name) in enumerate(t["block"])]
    letter = {name: chr(ord("a") + k) for k, (name, _, _) in enumerate(kinds)}
    assert len(kinds) <= 26
    text_in = "".join(letter[w] for w in sentence)

    nrules = len(t["len"]) // 2
    lhs = [int.from_bytes(t["lhs"][2 * r:2 * r + 2], "little", signed=True) for r in range(nrules)]

    # Lexer automaton: state 0 reads a letter k into state 1 + k, which is
    # final with action k; anything else is an error.
    nk = len(kinds)
    base = [0] + [-1 - k for k in range(nk)]
    trans, check = [0] * 257, [-1] * 257
    for k in range(nk):
        trans[ord("a") + k], check[ord("a") + k] = 1 + k, 0
    zeros = [0] * (nk + 1)
    lextables = "(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, \"\\xFF\")" % (
        shorts(base), shorts([-1] * (nk + 1)), shorts([-1] * (nk + 1)), shorts(trans),
        shorts(check), shorts(zeros), shorts(zeros), shorts(zeros), shorts([0] * 257),
        shorts([-1] * 257))

    out = []
    w = out.append
    w("; The engine benchmark's parse loop (written by gen_driver.py).")
    w(".global 10 = (block 0 (%s), (%s), (%s), %s, %s, %s, %s, %s, %s, %s, %d, %s, %s, 0, %s, %s)" % (
        ", ".join("$exit" if lhs[r] == 0 else "$unit" for r in range(nrules)),
        ", ".join([str(int(n)) for n, _ in t["const"]] + ["0"]),
        ", ".join([str(int(n)) for n, _ in t["block"]] + ["0"]),
        lit(t["lhs"]), lit(t["len"]), lit(t["defred"]), lit(t["dgoto"]), lit(t["sindex"]),
        lit(t["rindex"]), lit(t["gindex"]), t["tablesize"], lit(t["table"]), lit(t["check"]),
        lit("".join(n + "\0" for n in t["names_const"]).encode()),
        lit("".join(n + "\0" for n in t["names_block"]).encode())))
    w(".value $unit = closure act_unit")
    w(".value $exit = closure act_exit")
    stack = "(" + ", ".join(["0"] * STACK) + ")"
    w(".global 11 = (%s, %s, %s, %s, %d, 0, %d, 0, 0, 0, 0, 0, 0, 0, 0, 0)" % (
        stack, stack, stack, stack, STACK, t["entry"]))
    w(".global 12 = " + lextables)
    w('.global 13 = (0, "%s", %d, 0, 0, 0, 0, -1, 1, block 0 (), 0, 0)' % (text_in, len(text_in)))
    w('.global 14 = ("Parse_done")')
    w('.global 15 = "x"')
    w(".global 16 = %d" % parses)
    w("""
again:  LOAD_GLOBAL 16
        JUMP_IF_GE 0 finished   ; while parses > 0
        INT_ADD_CONST -1
        STORE_GLOBAL 16
        LOAD_INT 0              ; rewind the buffer and the registers
        PUSH_LOAD_GLOBAL 13
        STORE_FIELD 4
        LOAD_INT 0
        PUSH_LOAD_GLOBAL 13
        STORE_FIELD 5
        LOAD_INT 0
        PUSH_LOAD_GLOBAL 11
        STORE_FIELD 13
        LOAD_INT %d
        PUSH_LOAD_GLOBAL 11
        STORE_FIELD 6           ; the entry token waits
        PUSH_HANDLER done
        LOAD_INT 0
        PUSH                    ; sp: arg
        LOAD_INT 0              ; acc: command begin_parse
step:   PUSH_LOAD_GLOBAL 11     ; sp: cmd, arg
        PUSH_LOAD_GLOBAL 10     ; sp: env, cmd, arg
        CALL_PRIM_4 kwel_parse_engine
        JUMP_TABLE [need_token, failed, failed, failed, run_action, failed]

need_token:
        LOAD_GLOBAL 13
        PUSH_LOAD_INT 0         ; sp: lexbuf
        PUSH_LOAD_GLOBAL 12     ; sp: 0, lexbuf
        CALL_PRIM_3 kwel_lex_engine
        JUMP_TABLE [%s]
""" % (t["entry"], ", ".join("tok%d" % k for k in range(nk))))
    for k, (name, has_arg, idx) in enumerate(kinds):
        if not has_arg:
            w("tok%d:   LOAD_INT %d            ; %s" % (k, idx, name))
        elif name == "IDENT":
            w("tok%d:   LOAD_GLOBAL 15         ; %s" % (k, name))
            w("        NEW_BLOCK_1 %d" % idx)
        else:
            w("tok%d:   LOAD_INT 1             ; %s" % (k, name))
            w("        NEW_BLOCK_1 %d" % idx)
        w("        JUMP token")
    w(("""
token:  PUSH                    ; sp: token
        LOAD_GLOBAL 13
        LOAD_FIELD 4            ; where the token started
        PUSH_LOAD_GLOBAL 11
        STORE_FIELD 8
        LOAD_GLOBAL 13
        LOAD_FIELD 5            ; and ended
        PUSH_LOAD_GLOBAL 11
        STORE_FIELD 9
        LOAD_INT 1              ; token_supplied
        JUMP step

run_action:
        LOAD_GLOBAL 11
        PUSH                    ; sp: env, the action's argument
        LOAD_FIELD 12
        PUSH_LOAD_GLOBAL 10     ; sp: rule, env
        LOAD_FIELD_0
        LOAD_ARRAY_ITEM         ; acc: actions.(rule); sp: env
        CALL_1
        PUSH                    ; sp: the value
        LOAD_INT 4              ; action_done
        JUMP step

done:   LOAD_FIELD_0            ; the entry rule's action raised, nothing else
        PUSH_LOAD_GLOBAL 14
        CMP_EQ
        JUMP_IF_FALSE failed
        LOAD_GLOBAL 13
        LOAD_FIELD 5
        JUMP_IF_NE %d failed     ; and the whole sentence was read
        JUMP again

failed: LOAD_INT 3
        CALL_PRIM_1 kwel_sys_exit

finished:
        LOAD_INT 0
        HALT

act_unit:
        LOAD_INT 0
        RETURN 1

act_exit:
        LOAD_GLOBAL 14
        NEW_BLOCK_1 0
        THROW
""") % len(text_in))
    print("\n".join(out))


main()
