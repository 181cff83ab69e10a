// skeleton.cpp: the fixed texts of the generated module.
#include "automaton.h"

// Opens the module's library of parse-table types and functions.
const char *const header_text[] = {
    "open Parsing;;",
    0,
};

// Element 0 of the action array, standing for the never-reduced rule 0.
const char *const action_array_start[] = {
    "let yyact = [|",
    "  (fun _ -> failwith \"parser\")",
    0,
};

// The record handed to the parser engine, fields in the engine's order.
const char *const tables_record[] = {
    "let yytables =",
    "  { Parsing.actions=yyact;",
    "    Parsing.transl_const=yytransl_const;",
    "    Parsing.transl_block=yytransl_block;",
    "    Parsing.lhs=yylhs;",
    "    Parsing.len=yylen;",
    "    Parsing.defred=yydefred;",
    "    Parsing.dgoto=yydgoto;",
    "    Parsing.sindex=yysindex;",
    "    Parsing.rindex=yyrindex;",
    "    Parsing.gindex=yygindex;",
    "    Parsing.tablesize=yytablesize;",
    "    Parsing.table=yytable;",
    "    Parsing.check=yycheck;",
    "    Parsing.error_function=parse_error;",
    "    Parsing.names_const=yynames_const;",
    "    Parsing.names_block=yynames_block }",
    0,
};

void write_section(const char *const section[])
{
  for (int i = 0; section[i]; i++) {
    module_puts(section[i]);
    module_putc('\n');
  }
}
