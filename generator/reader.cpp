// reader.cpp: the reader's entry point, and the declarations and rules of
// the grammar. Reads the declarations into the symbol table, writes the
// token type, reads the rules into the rule-building arrays (pitem, plhs,
// rprec, rassoc) and adds one rule per entry point, with its entry function
// and interface declaration; then has the grammar checked and packed
// (pack.cpp). The scanner (scanner.cpp) supplies the grammar's pieces, the
// text copier (text_copy.cpp) its target-language text.
//
// Owned state: the precedence level and %union flag of the declarations,
// the rule-building arrays and the goal. pitem and plhs are released once
// the grammar is packed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reader.h"

#define ITEM_STEP 300 // growth step of pitem
#define RULE_STEP 100 // growth step of plhs, rprec, rassoc

int prec;
char unionized;

symbol_record **pitem;
int maxitems;
symbol_record **plhs;
int maxrules;
char last_was_action;
char at_first;
symbol_record *goal;

// Entry points named by %start so far (1..255).
static int entry_counter;

// Identifier characters of the target language, including Latin-1 letters.
static bool kwel_ident_start(int c)
{
  return is_letter(c) || c == '_' || (c >= 192 && c <= 214) || (c >= 216 && c <= 246) ||
         (c >= 248 && c <= 255);
}
static bool kwel_ident_body(int c) { return kwel_ident_start(c) || is_digit(c) || c == '\''; }

// ---------------------------------------------------------------------------
// Declarations

// The symbol that starts at c (the character nextc returned), a name or a
// literal, or null when c starts neither.
static symbol_record *get_symbol(int c)
{
  if (name_start(c)) return get_name();
  if (is_quote(c)) return get_literal();
  return 0;
}

static void declare_tokens(int assoc)
{
  char *tag = 0;
  if (assoc != ASSOC_TOKEN) ++prec;
  int c = nextc();
  if (c == EOF) unexpected_EOF();
  if (c == '<') {
    tag = get_tag();
    c = nextc();
    if (c == EOF) unexpected_EOF();
  }
  for (;;) {
    symbol_record *bp = get_symbol(c);
    if (!bp) return;
    bp->symbol_class = CLASS_TERMINAL;
    if (tag) {
      if (bp->type_tag && tag != bp->type_tag) retyped_warning(bp->name);
      bp->type_tag = tag;
    }
    if (assoc == ASSOC_TOKEN) {
      bp->is_declared_token = 1;
    } else {
      if (bp->precedence && prec != bp->precedence) reprec_warning(bp->name);
      bp->associativity = (char)assoc;
      bp->precedence = (short)prec;
    }
    if (strcmp(bp->name, "EOF") == 0) bp->token_number = 0;
    c = nextc();
    if (c == EOF) unexpected_EOF();
    if (is_digit(c)) {
      int value = get_number();
      // Token numbers are 16-bit in the tables; a larger one would wrap to a
      // negative number that the parser engine takes for "no token".
      if (value > MAX_TOKEN_NUMBER) fatal("token number too large");
      if (bp->token_number != VALUE_UNDEFINED && value != bp->token_number)
        revalued_warning(bp->name);
      bp->token_number = (short)value;
      c = nextc();
      if (c == EOF) unexpected_EOF();
    }
  }
}

static void declare_types(void)
{
  int c = nextc();
  if (c == EOF) unexpected_EOF();
  if (c != '<') syntax_error(lineno, line, cptr);
  char *tag = get_tag();
  for (;;) {
    c = nextc();
    symbol_record *bp = get_symbol(c);
    if (!bp) return;
    if (bp->type_tag && tag != bp->type_tag) retyped_warning(bp->name);
    bp->type_tag = tag;
  }
}

static void declare_start(void)
{
  for (;;) {
    int c = nextc();
    if (!name_start(c)) return;
    symbol_record *bp = get_name();
    if (bp->symbol_class == CLASS_TERMINAL) terminal_start(bp->name);
    if (++entry_counter >= 256) too_many_entries();
    bp->entry_number = (unsigned char)entry_counter;
  }
}

static void read_declarations(void)
{
  for (;;) {
    int c = nextc();
    if (c == EOF) unexpected_EOF();
    if (c != '%') syntax_error(lineno, line, cptr);
    switch (keyword()) {
    case KW_MARK:
      return;
    case KW_TEXT:
      copy_text();
      break;
    case KW_TYPE:
      declare_types();
      break;
    case KW_START:
      declare_start();
      break;
    case KW_UNION:
      copy_union();
      break;
    case KW_IDENT:
      copy_ident();
      break;
    case KW_TOKEN:
      declare_tokens(ASSOC_TOKEN);
      break;
    case KW_LEFT:
      declare_tokens(ASSOC_LEFT);
      break;
    case KW_RIGHT:
      declare_tokens(ASSOC_RIGHT);
      break;
    case KW_NONASSOC:
      declare_tokens(ASSOC_NONASSOC);
      break;
    }
  }
}

// The token type: one constructor per declared token, in order of first
// appearance, written to the module and to the interface.
void output_token_type(void)
{
  module_puts("type token =\n");
  fprintf(interface_file, "type token =\n");
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    if (bp->symbol_class != CLASS_TERMINAL || !bp->is_declared_token) continue;
    module_printf("  | %s", bp->name);
    fprintf(interface_file, "  | %s", bp->name);
    if (bp->type_tag) {
      module_printf(" of (%s)", bp->type_tag);
      fprintf(interface_file, " of (%s)", bp->type_tag);
    }
    module_putc('\n');
    fprintf(interface_file, "\n");
  }
  module_putc('\n');
  fprintf(interface_file, "\n");
}

// ---------------------------------------------------------------------------
// Rules

static void initialize_grammar(void)
{
  nitems = 4;
  maxitems = ITEM_STEP;
  pitem = (symbol_record **)allocate((unsigned)maxitems * sizeof(symbol_record *));
  nrules = 3;
  maxrules = RULE_STEP;
  plhs = (symbol_record **)allocate((unsigned)maxrules * sizeof(symbol_record *));
  rprec = (short *)allocate((unsigned)maxrules * sizeof(short));
  rassoc = (char *)allocate((unsigned)maxrules);
}

static void expand_items(void)
{
  maxitems += ITEM_STEP;
  pitem = (symbol_record **)grow(pitem, (size_t)maxitems * sizeof(symbol_record *));
}

static void expand_rules(void)
{
  maxrules += RULE_STEP;
  plhs = (symbol_record **)grow(plhs, (size_t)maxrules * sizeof(symbol_record *));
  rprec = (short *)grow(rprec, (size_t)maxrules * sizeof(short));
  rassoc = (char *)grow(rassoc, (size_t)maxrules);
}

static void add_item(symbol_record *bp)
{
  if (nitems >= maxitems) expand_items();
  pitem[nitems++] = bp;
}

static void start_rule(symbol_record *bp, int s_lineno)
{
  if (bp->symbol_class == CLASS_TERMINAL) terminal_lhs(s_lineno);
  bp->symbol_class = CLASS_NONTERMINAL;
  if (nrules >= maxrules) expand_rules();
  plhs[nrules] = bp;
  rprec[nrules] = VALUE_UNDEFINED;
  rassoc[nrules] = ASSOC_TOKEN;
  at_first = 1;
}

static void end_rule(void)
{
  if (!last_was_action) default_action_error();
  last_was_action = 0;
  add_item(0);
  ++nrules;
}

// Before the first rule: %{ blocks and %start lists; then the first rule's
// left-hand side, which becomes the goal.
static void advance_to_start(void)
{
  int c;
  for (;;) {
    c = nextc();
    if (c != '%') break;
    char *s_cptr = cptr;
    switch (keyword()) {
    case KW_MARK:
      no_grammar();
    case KW_TEXT:
      copy_text();
      break;
    case KW_START:
      declare_start();
      break;
    default:
      syntax_error(lineno, line, s_cptr);
    }
  }
  if (!is_letter(c) && c != '_' && c != '.') syntax_error(lineno, line, cptr);
  int s_lineno = lineno;
  symbol_record *bp = get_name();
  if (bp->symbol_class == CLASS_TERMINAL) terminal_start(bp->name);
  goal = bp;
  c = nextc();
  if (c == EOF) unexpected_EOF();
  if (c != ':') syntax_error(lineno, line, cptr);
  start_rule(bp, s_lineno);
  ++cptr;
}

static void add_symbol(void)
{
  int s_lineno = lineno;
  // The symbol's line, kept in case the symbol follows an action.
  saved_pos sp;
  sp.text = 0;
  sp.owned = false;
  if (last_was_action) save_pos(&sp, cptr);
  symbol_record *bp = is_quote((unsigned char)*cptr) ? get_literal() : get_name();
  int c = nextc();
  if (c == ':') {
    drop_pos(&sp);
    end_rule();
    start_rule(bp, s_lineno);
    ++cptr;
    return;
  }
  if (last_was_action) syntax_error(sp.lineno, sp.text, pos_cptr(&sp));
  add_item(bp);
}
// At "%" in the rules section: returns 1 at the end of the section ("%%"),
// else reads a %prec override for the current rule and returns 0.
static int mark_symbol(void)
{
  int c = (unsigned char)cptr[1];
  if (c == '%' || c == '\\') {
    cptr += 2;
    return 1;
  }
  if (c == '=') {
    cptr += 2;
  } else if ((c == 'p' || c == 'P') && ((c = cptr[2]) == 'r' || c == 'R') &&
             ((c = cptr[3]) == 'e' || c == 'E') && ((c = cptr[4]) == 'c' || c == 'C') &&
             !name_char((unsigned char)cptr[5])) {
    cptr += 5;
  } else {
    syntax_error(lineno, line, cptr);
  }
  c = nextc();
  symbol_record *bp = get_symbol(c);
  if (!bp) syntax_error(lineno, line, cptr);
  if (rprec[nrules] != VALUE_UNDEFINED && bp->precedence != rprec[nrules]) prec_redeclared();
  rprec[nrules] = bp->precedence;
  rassoc[nrules] = bp->associativity;
  return 0;
}

static void read_grammar(void)
{
  initialize_grammar();
  advance_to_start();
  for (;;) {
    int c = nextc();
    if (c == '|' && at_first) {
      ++cptr;
      at_first = 0;
      continue;
    }
    at_first = 0;
    if (c == EOF) break;
    if (name_start(c) || is_quote(c)) {
      add_symbol();
    } else if (c == '{' || c == '=') {
      copy_action();
    } else if (c == '|') {
      end_rule();
      start_rule(plhs[nrules - 1], 0);
      ++cptr;
    } else if (c == '%') {
      if (mark_symbol()) break;
    } else {
      syntax_error(lineno, line, cptr);
    }
  }
  end_rule();
}

// Polymorphism test on a type tag: a type variable (a quote not inside an
// identifier), a "#" or an open variant "[<" / "[>" makes it polymorphic.
int is_polymorphic(const char *tag)
{
  const unsigned char *s = (const unsigned char *)tag;
  while (*s) {
    int c = *s;
    if (c == '\'' || c == '#') return 1;
    if (c == '[') {
      ++s;
      while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
      if (*s == '<' || *s == '>') return 1;
      continue;
    }
    if (kwel_ident_start(c)) {
      ++s;
      while (kwel_ident_body(*s)) ++s;
      continue;
    }
    ++s;
  }
  return 0;
}

// One rule "%entry% : ENTRY_TOKEN symbol" per entry point, in order of first
// appearance, with its parsing function, interface declaration and action.
static void make_goal(void)
{
  goal = lookup("%entry%");
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    if (bp->entry_number == 0) continue;
    start_rule(goal, 0);
    char name[8];
    snprintf(name, sizeof name, "'\\%03o'", bp->entry_number);
    symbol_record *bc = lookup(name);
    bc->symbol_class = CLASS_TERMINAL;
    bc->token_number = bp->entry_number;
    add_item(bc);
    add_item(bp);
    if (bp->type_tag == 0) entry_without_type(bp->name);
    if (is_polymorphic(bp->type_tag)) polymorphic_entry_point(bp->name);
    fprintf(entry_file,
            "let %s (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =\n"
            "   (Parsing.yyparse yytables %d lexfun lexbuf : %s)\n",
            bp->name, bp->entry_number, bp->type_tag);
    fprintf(interface_file, "val %s :\n  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> %s\n",
            bp->name, bp->type_tag);
    fprintf(action_file, "(* Entry %s *)\n", bp->name);
    fprintf(action_file,
            "; (fun __kwel_parser_env -> raise "
            "(Parsing.YYexit (Parsing.peek_val __kwel_parser_env 0)))\n");
    last_was_action = 1;
    end_rule();
  }
}

// ---------------------------------------------------------------------------
// Entry point and reset

// The temporaries are complete once the grammar is read: a write that
// failed would leave actions or text out of the module.
static void flush_temporary(FILE *f, const char *name)
{
  if (f && (fflush(f) != 0 || ferror(f))) write_error(name);
}

void reader(void)
{
  start_scanner();
  create_symbol_table();
  read_declarations();
  output_token_type();
  read_grammar();
  make_goal();
  free_symbol_table();
  retire_tags();
  pack_names();
  check_symbols();
  pack_symbols();
  pack_grammar();
  free_symbols();
  print_grammar();
  flush_temporary(action_file, action_file_name);
  flush_temporary(entry_file, entry_file_name);
  flush_temporary(text_file, text_file_name);
}

void reset_reader_state(void)
{
  reset_scanner_state();
  prec = 0;
  unionized = 0;
  free(pitem);
  pitem = 0;
  free(plhs);
  plhs = 0;
  maxitems = maxrules = 0;
  last_was_action = at_first = 0;
  goal = 0;
  entry_counter = 0;
  reset_pack_state();
  outline = 0;
}
