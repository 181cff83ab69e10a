// text_copy.cpp: copies the target-language text of the grammar into the
// reader's outputs: %{ %} blocks and %union declarations to the text file,
// %ident lines to the module, and each action, rewritten into a function
// of the parser environment, to the action file. Strings, character
// literals and comments of the target language are copied whole, so that
// what they contain is not interpreted.
#include <stdio.h>

#include "reader.h"

// ---------------------------------------------------------------------------
// Strings, character literals and comments

// cptr just after an opening double quote (already written to f): copies
// the rest of the string, escapes included, through its closing quote.
// sp locates the opening quote for the diagnostic.
static void copy_string(FILE *f, int quote, const saved_pos *sp)
{
  for (;;) {
    int c = (unsigned char)*cptr++;
    putc(c, f);
    if (c == quote) return;
    if (c == '\n') unterminated_string(sp->lineno, sp->text, pos_cptr(sp));
    if (c == '\\') {
      c = (unsigned char)*cptr++;
      putc(c, f);
      if (c == '\n') {
        get_line();
        if (line == 0) unterminated_string(sp->lineno, sp->text, pos_cptr(sp));
      }
    }
  }
}

// The string starting at cptr[-1].
static void copy_quoted(FILE *f, int quote)
{
  saved_pos sp;
  save_pos(&sp, cptr - 1);
  copy_string(f, quote, &sp);
  drop_pos(&sp);
}

// cptr just after a single quote (already written): copies a following
// character literal 'c', '\ddd' or '\c'; otherwise the quote stands alone.
static void copy_char_literal(FILE *f)
{
  const char *s = cptr;
  int n = 0;
  if (s[0] == '\\') {
    if (is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '\'')
      n = 5;
    else if (s[1] != '\n' && s[2] == '\'')
      n = 3;
  } else if (s[0] != '\n' && s[1] == '\'') {
    n = 2;
  }
  for (int i = 0; i < n; ++i) putc(cptr[i], f);
  cptr += n;
}

// cptr at the "*" of "(*" (the "(" at cptr[-1], already written): copies the
// comment through its "*)", across lines.
static void copy_comment(FILE *f)
{
  saved_pos cp;
  save_pos(&cp, cptr - 1);
  putc('*', f);
  ++cptr;
  for (;;) {
    int c = (unsigned char)*cptr++;
    putc(c, f);
    if (c == '*' && *cptr == ')') {
      putc(')', f);
      ++cptr;
      drop_pos(&cp);
      return;
    }
    if (c == '\n') {
      get_line();
      if (line == 0) unterminated_comment(cp.lineno, cp.text, pos_cptr(&cp));
    }
  }
}

// After "%{": copies the block up to "%}" to the text file, preceded by a
// line directive to the grammar. The copy always ends with a newline, so
// that whatever the text file receives next starts a line of its own.
void copy_text(void)
{
  FILE *f = text_file;
  saved_pos tp;
  save_pos(&tp, cptr - 2);
  if (*cptr == '\n') {
    get_line();
    if (line == 0) unterminated_text(tp.lineno, tp.text, pos_cptr(&tp));
  }
  fprintf(f, line_format, lineno, input_file_name);
  bool need_newline = false;
  for (;;) {
    int c = (unsigned char)*cptr++;
    switch (c) {
    case '\n':
      putc('\n', f);
      need_newline = false;
      get_line();
      if (line == 0) unterminated_text(tp.lineno, tp.text, pos_cptr(&tp));
      break;
    // Strings, character literals, comments and parentheses never end in
    // a newline either, so after them too the block needs one.
    case '"':
      putc(c, f);
      copy_quoted(f, c);
      need_newline = true;
      break;
    case '\'':
      putc(c, f);
      copy_char_literal(f);
      need_newline = true;
      break;
    case '(':
      putc(c, f);
      if (*cptr == '*') copy_comment(f);
      need_newline = true;
      break;
    case '%':
    case '\\':
      if (*cptr == '}') {
        if (need_newline) putc('\n', f);
        ++cptr;
        drop_pos(&tp);
        return;
      }
      putc(c, f);
      need_newline = true;
      break;
    default:
      putc(c, f);
      need_newline = true;
      break;
    }
  }
}

// After "%union": copies the declaration, from the character after the
// keyword through the brace that closes its first opening brace, to the
// text file. (Skipping a character and starting at depth 1 would drop the
// opening brace of "%union{" and never find the end of "%union {".)
void copy_union(void)
{
  FILE *f = text_file;
  char *u_cptr0 = cptr - 6;
  if (unionized) over_unionized(u_cptr0);
  unionized = 1;
  saved_pos up;
  save_pos(&up, u_cptr0);
  fprintf(f, line_format, lineno, input_file_name);
  fprintf(f, "typedef union");
  int depth = 0;
  for (;;) {
    int c = (unsigned char)*cptr++;
    putc(c, f);
    switch (c) {
    case '\n':
      get_line();
      if (line == 0) unterminated_union(up.lineno, up.text, pos_cptr(&up));
      break;
    case '{':
      ++depth;
      break;
    case '}':
      if (--depth == 0) {
        fprintf(f, " YYSTYPE;\n");
        drop_pos(&up);
        return;
      }
      break;
    case '"':
    case '\'':
      copy_quoted(f, c);
      break;
    case '(':
      if (*cptr == '*') copy_comment(f);
      break;
    default:
      break;
    }
  }
}

// After "%ident": writes "#ident" and the quoted text to the module.
void copy_ident(void)
{
  int c = nextc();
  if (c == EOF) unexpected_EOF();
  if (c != '"') syntax_error(lineno, line, cptr);
  module_puts("#ident \"");
  for (;;) {
    c = (unsigned char)*++cptr;
    if (c == '\n') {
      module_puts("\"\n");
      return;
    }
    module_putc(c);
    if (c == '"') {
      module_putc('\n');
      ++cptr;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Actions

// The symbol of the current alternative that $i names (1 <= i <= n).
static symbol_record *rhs_symbol(int i, int n)
{
  GEN_ASSERT(i >= 1 && i <= n && n < nitems);
  return pitem[nitems + i - n - 1];
}

// Rewrites the action at cptr ("{" or "=") into a function of the action
// file: bindings of the typed right-hand-side values, the body with $i
// replaced by _i, and the left-hand side's type.
void copy_action(void)
{
  FILE *f = action_file;
  if (last_was_action) syntax_error(lineno, line, cptr);
  last_was_action = 1;
  saved_pos ap;
  save_pos(&ap, cptr);

  fprintf(f, "; (fun __kwel_parser_env ->\n");
  int n = 0;
  for (int i = nitems - 1; pitem[i]; --i) ++n;
  for (int i = 1; i <= n; ++i) {
    symbol_record *item = rhs_symbol(i, n);
    if (item->symbol_class == CLASS_TERMINAL && !item->type_tag) continue;
    fprintf(f, "    let _%d = ", i);
    if (item->type_tag)
      fprintf(f, "(Parsing.peek_val __kwel_parser_env %d : %s) in\n", n - i, item->type_tag);
    else
      fprintf(f, "(Parsing.peek_val __kwel_parser_env %d : '%s) in\n", n - i, item->name);
  }
  fprintf(f, "    Obj.repr(\n");
  fprintf(f, line_format, lineno, input_file_name);
  for (char *s = line; s < cptr; ++s) putc(' ', f);
  putc('(', f);
  ++cptr;

  int depth = 1;
  for (;;) {
    int c = (unsigned char)*cptr;
    if (c == '$' && is_digit((unsigned char)cptr[1])) {
      ++cptr;
      int i = get_number();
      if (i < 1 || i > n) unknown_rhs(i);
      symbol_record *item = rhs_symbol(i, n);
      if (item->symbol_class == CLASS_TERMINAL && !item->type_tag) illegal_token_ref(i, item->name);
      fprintf(f, "_%d", i);
      continue;
    }
    if (is_letter(c) || c == '_' || c == '$') {
      do {
        putc(c, f);
        c = (unsigned char)*++cptr;
      } while (is_letter(c) || is_digit(c) || c == '_' || c == '$');
      continue;
    }
    if (c == '}' && depth == 1) {
      ++cptr;
      fprintf(f, ")\n# 0\n              ");
      symbol_record *lhs = plhs[nrules];
      if (lhs->type_tag)
        fprintf(f, " : %s))\n", lhs->type_tag);
      else
        fprintf(f, " : '%s))\n", lhs->name);
      drop_pos(&ap);
      return;
    }
    ++cptr;
    putc(c, f);
    switch (c) {
    case '\n':
      get_line();
      if (line == 0) unterminated_action(ap.lineno, ap.text, pos_cptr(&ap));
      break;
    case '{':
      ++depth;
      break;
    case '}':
      --depth;
      break;
    case '"':
      copy_quoted(f, c);
      break;
    case '\'':
      copy_char_literal(f);
      break;
    case '(':
      if (*cptr == '*') copy_comment(f);
      break;
    default:
      break;
    }
  }
}
