// reader.cpp: reads the grammar file into the symbol table and the rule
// arrays, writes what follows directly from it (the token type, the
// rewritten actions, the entry functions, the interface declarations and the
// stored %{ %} text), then checks the symbols and packs the grammar model.
//
// Owned state: the reader's position (line, cptr, lineno, saw_eof), its
// scratch buffer and tag table, the rule-building arrays (pitem, plhs) and
// the packed model (symbol_*, ritem, rlhs, rrhs, rprec, rassoc, name_pool).
// The packed arrays live to the end of the run; the rest is released when
// packing is done.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "defs.h"

#define LINESIZE 100     // growth step of the line buffer
#define CACHE_STEP 256   // growth step of the scratch buffer
#define TAG_STEP 16      // growth step of the tag table
#define ITEM_STEP 300    // growth step of pitem
#define RULE_STEP 100    // growth step of plhs, rprec, rassoc

// Reader state.
char *line;
int linesize;
char *cptr;
int lineno;
char saw_eof;
char *cache;
int cache_size;
int cinc;
char **tag_table;
int ntags;
int tagmax;
int prec;
char unionized;
char *virtual_input_file_name;

// Rule building.
symbol_record **pitem;
int maxitems;
symbol_record **plhs;
int maxrules;
char last_was_action;
char at_first;
symbol_record *goal;

// Packed model.
char *name_pool;
int nsyms;
int ntokens;
int nvars;
int start_symbol;
char **symbol_name;
short *symbol_value;
short *symbol_prec;
char *symbol_assoc;
char **symbol_tag;
char *symbol_true_token;
int nrules;
int nitems;
short *ritem;
short *rlhs;
item_no *rrhs;
short *rprec;
char *rassoc;

// Entry points named by %start so far (1..255).
static int entry_counter;

// The tag table once released: the tags stay referenced by the packed model
// (symbol_tag), so the strings are kept, and freed only by a reset.
static char **retired_tags;
static int nretired_tags;

// Records in symbol-number order, built by pack_symbols.
static symbol_record **packed_order;

static const char line_format[] = "# %d \"%s\"\n";

// ---------------------------------------------------------------------------
// Character classes: ASCII only, independent of the locale.

static bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_digit(int c) { return c >= '0' && c <= '9'; }
static bool is_octal(int c) { return c >= '0' && c <= '7'; }
static bool name_start(int c) { return is_letter(c) || c == '_' || c == '.' || c == '$'; }
static bool name_char(int c) { return name_start(c) || is_digit(c); }
static bool is_quote(int c) { return c == '\'' || c == '"'; }
static int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Identifier characters of the target language, including Latin-1 letters.
static bool kwel_ident_start(int c) {
  return is_letter(c) || c == '_' || (c >= 192 && c <= 214) || (c >= 216 && c <= 246) ||
         (c >= 248 && c <= 255);
}
static bool kwel_ident_body(int c) { return kwel_ident_start(c) || is_digit(c) || c == '\''; }

// ---------------------------------------------------------------------------
// Saved copies of lines, kept for diagnostics about constructs that span
// lines. The slots make them reachable, so that a harness that resets the
// state after an error loses nothing.

#define SAVED_SLOTS 8
static char *saved_lines[SAVED_SLOTS];

// A copy of the current line (through its newline and a NUL), or null.
static char *dup_line(void) {
  if (line == 0) return 0;
  char *s = line;
  while (*s != '\n') ++s;
  size_t n = (size_t)(s - line) + 1;
  char *p = (char *)allocate((unsigned)(n + 1));
  memcpy(p, line, n);
  p[n] = '\0';
  for (int i = 0; i < SAVED_SLOTS; ++i)
    if (saved_lines[i] == 0) {
      saved_lines[i] = p;
      break;
    }
  return p;
}

static void release_line(char *p) {
  if (p == 0) return;
  for (int i = 0; i < SAVED_SLOTS; ++i)
    if (saved_lines[i] == p) saved_lines[i] = 0;
  free(p);
}

// Where a construct that may span lines began: its line number and its line,
// for the diagnostic. The line is copied only when the reader is about to
// leave it (get_line calls keep_saved_lines first), so that a long line
// holding many short constructs is not copied once per construct.
struct saved_pos {
  int lineno;
  char *text;    // the current line buffer until copied, then the copy
  int offset;    // of the construct's first character in text
  bool owned;    // text is a copy (from dup_line)
};

// The positions of the constructs being read, innermost last.
static saved_pos *active_pos[SAVED_SLOTS];
static int nactive_pos;

static void save_pos(saved_pos *p, const char *at) {
  p->lineno = lineno;
  p->text = line;
  p->offset = line ? (int)(at - line) : 0;
  p->owned = false;
  if (nactive_pos < SAVED_SLOTS) {
    active_pos[nactive_pos++] = p;
  } else {
    p->text = dup_line();
    p->owned = p->text != 0;
  }
}

static void drop_pos(saved_pos *p) {
  for (int i = nactive_pos - 1; i >= 0; --i)
    if (active_pos[i] == p) {
      for (int j = i + 1; j < nactive_pos; ++j) active_pos[j - 1] = active_pos[j];
      --nactive_pos;
      break;
    }
  if (p->owned) release_line(p->text);
  p->text = 0;
  p->owned = false;
}

static char *pos_cptr(const saved_pos *p) { return p->text ? p->text + p->offset : 0; }

// The current line is about to be replaced: every position still pointing
// into it gets its own copy.
static void keep_saved_lines(void) {
  for (int i = 0; i < nactive_pos; ++i) {
    saved_pos *p = active_pos[i];
    if (!p->owned && p->text) {
      p->text = dup_line();
      p->owned = p->text != 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Lines

// 10 * n + d, or INT_MAX when that does not fit: numbers read from the
// grammar saturate instead of overflowing.
static int add_digit(int n, int d) { return n > (INT_MAX - d) / 10 ? INT_MAX : 10 * n + d; }

static void *grow(void *p, size_t n) {
  void *q = realloc(p, n);
  if (q == 0) no_space();
  return q;
}

// Reads the next line, with its newline (added when the last line has none)
// and a NUL, into line. At end of input releases the buffer and sets saw_eof.
// A NUL byte in the input is refused as an illegal character.
static void get_line(void) {
  int c;
  keep_saved_lines();
  if (saw_eof || (c = getc(input_file)) == EOF) {
    free(line);
    line = cptr = 0;
    saw_eof = 1;
    return;
  }
  if (line == 0 || linesize != LINESIZE + 1) {
    free(line);
    line = 0;
    linesize = LINESIZE + 1;
    line = (char *)allocate((unsigned)linesize);
  }
  if (lineno < INT_MAX) ++lineno;   // a directive may have set it near the limit
  int i = 0;
  int nul_at = -1;
  for (;;) {
    if (i + 2 > linesize) {
      linesize += LINESIZE;
      line = (char *)grow(line, (size_t)linesize);
    }
    if (c == '\0') {
      if (nul_at < 0) nul_at = i;
      c = 1;   // shown as "?" in the diagnostic below
    }
    line[i] = (char)c;
    if (c == '\n') break;
    ++i;
    c = getc(input_file);
    if (c == EOF) {
      saw_eof = 1;
      c = '\n';
    }
  }
  line[i + 1] = '\0';
  cptr = line;
  if (nul_at >= 0) illegal_character(line + nul_at);
}

// Line directives: "#" [blanks] digits [blanks] ["file"]. Each sets the
// number of the next line and, with a closed file name, the name shown in
// messages; consecutive directive lines are all consumed.
static void parse_line_directive(void) {
  while (line) {
    char *s = line;
    if (*s != '#') return;
    ++s;
    while (*s == ' ' || *s == '\t') ++s;
    if (!is_digit(*s)) return;
    int n = 0;
    while (is_digit(*s)) {
      n = add_digit(n, *s - '0');
      ++s;
    }
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '"') {
      char *start = ++s;
      while (*s != '"' && *s != '\n') ++s;
      if (*s == '"') {
        size_t len = (size_t)(s - start);
        char *name = (char *)allocate((unsigned)(len + 1));
        memcpy(name, start, len);
        name[len] = '\0';
        free(virtual_input_file_name);
        virtual_input_file_name = name;
      }
    }
    lineno = n - 1;
    get_line();
  }
}

// Fetches the next line and applies line directives to it.
static void next_line(void) {
  get_line();
  parse_line_directive();
}

static void skip_comment(void) {
  saved_pos sp;
  save_pos(&sp, cptr);
  cptr += 2;
  for (;;) {
    if (*cptr == '*' && cptr[1] == '/') {
      cptr += 2;
      drop_pos(&sp);
      return;
    }
    if (*cptr == '\n') {
      get_line();
      if (line == 0) unterminated_comment(sp.lineno, sp.text, pos_cptr(&sp));
    } else {
      ++cptr;
    }
  }
}

// The next significant character, not consumed (cptr points at it), or EOF.
// Blanks, "," and ";" and comments are skipped; a backslash reads as "%".
static int nextc(void) {
  if (line == 0) {
    next_line();
    if (line == 0) return EOF;
  }
  char *s = cptr;
  for (;;) {
    switch (*s) {
      case '\n':
        next_line();
        if (line == 0) return EOF;
        s = cptr;
        break;
      case ' ':
      case '\t':
      case '\f':
      case '\r':
      case '\v':
      case ',':
      case ';':
        ++s;
        break;
      case '\\':
        cptr = s;
        return '%';
      case '/':
        if (s[1] == '*') {
          cptr = s;
          skip_comment();
          s = cptr;
          break;
        }
        if (s[1] == '/') {
          next_line();
          if (line == 0) return EOF;
          s = cptr;
          break;
        }
        cptr = s;
        return '/';
      default:
        cptr = s;
        return (unsigned char)*s;
    }
  }
}

// ---------------------------------------------------------------------------
// Names, numbers, literals, tags, keywords

static void cachec(int c) {
  if (cinc >= cache_size) {
    cache_size += CACHE_STEP;
    cache = (char *)grow(cache, (size_t)cache_size);
  }
  cache[cinc++] = (char)c;
}

static bool is_reserved(const char *name) {
  if (strcmp(name, ".") == 0 || strcmp(name, "$accept") == 0 || strcmp(name, "$end") == 0)
    return true;
  if (name[0] == '$' && name[1] == '$' && is_digit(name[2])) {
    const char *s = name + 2;
    while (is_digit(*s)) ++s;
    return *s == '\0';
  }
  return false;
}

static symbol_record *get_name(void) {
  cinc = 0;
  for (int c = (unsigned char)*cptr; name_char(c); c = (unsigned char)*++cptr) cachec(c);
  cachec('\0');
  if (is_reserved(cache)) used_reserved(cache);
  return lookup(cache);
}

// Decimal digits from cptr; saturates at INT_MAX instead of overflowing.
static int get_number(void) {
  int n = 0;
  for (int c = (unsigned char)*cptr; is_digit(c); c = (unsigned char)*++cptr)
    n = add_digit(n, c - '0');
  return n;
}

// The canonical name of the literal held in cache[0 .. n): single quotes for
// one character, double quotes otherwise; backslash and the quote escaped,
// non-printable characters as \a .. \r or three octal digits.
static char *literal_name(int n) {
  char *s = (char *)allocate((unsigned)(4 * n + 3));
  char q = n == 1 ? '\'' : '"';
  char *t = s;
  *t++ = q;
  for (int i = 0; i < n; ++i) {
    int c = (unsigned char)cache[i];
    if (c == '\\' || c == q) {
      *t++ = '\\';
      *t++ = (char)c;
    } else if (c >= 32 && c < 127) {
      *t++ = (char)c;
    } else {
      *t++ = '\\';
      switch (c) {
        case 7: *t++ = 'a'; break;
        case 8: *t++ = 'b'; break;
        case 9: *t++ = 't'; break;
        case 10: *t++ = 'n'; break;
        case 11: *t++ = 'v'; break;
        case 12: *t++ = 'f'; break;
        case 13: *t++ = 'r'; break;
        default:
          *t++ = (char)('0' + ((c >> 6) & 7));
          *t++ = (char)('0' + ((c >> 3) & 7));
          *t++ = (char)('0' + (c & 7));
      }
    }
  }
  *t++ = q;
  *t = '\0';
  return s;
}

static symbol_record *get_literal(void) {
  saved_pos sp;
  save_pos(&sp, cptr);
  int quote = (unsigned char)*cptr++;
  cinc = 0;
  for (;;) {
    int c = (unsigned char)*cptr++;
    if (c == quote) break;
    if (c == '\n') unterminated_string(sp.lineno, sp.text, pos_cptr(&sp));
    if (c == '\\') {
      char *c_cptr = cptr - 1;
      c = (unsigned char)*cptr++;
      switch (c) {
        case '\n':
          get_line();
          if (line == 0) unterminated_string(sp.lineno, sp.text, pos_cptr(&sp));
          continue;
        case '0': case '1': case '2': case '3':
        case '4': case '5': case '6': case '7': {
          int n = c - '0';
          if (is_octal(*cptr)) {
            n = 8 * n + (*cptr++ - '0');
            if (is_octal(*cptr)) n = 8 * n + (*cptr++ - '0');
          }
          if (n > 255) illegal_character(c_cptr);
          c = n;
          break;
        }
        case 'x': {
          int n = hex_value((unsigned char)*cptr);
          if (n < 0) illegal_character(c_cptr);
          ++cptr;
          for (;;) {
            int d = hex_value((unsigned char)*cptr);
            if (d < 0) break;
            ++cptr;
            n = 16 * n + d;
            if (n > 255) illegal_character(c_cptr);
          }
          c = n;
          break;
        }
        case 'a': c = 7; break;
        case 'b': c = 8; break;
        case 'f': c = 12; break;
        case 'n': c = 10; break;
        case 'r': c = 13; break;
        case 't': c = 9; break;
        case 'v': c = 11; break;
        default: break;   // the character itself
      }
    }
    cachec(c);
  }
  drop_pos(&sp);
  char *name = literal_name(cinc);
  symbol_record *bp = lookup(name);
  free(name);
  bp->symbol_class = CLASS_TERMINAL;
  if (cinc == 1 && bp->token_number == VALUE_UNDEFINED)
    bp->token_number = (short)(unsigned char)cache[0];
  return bp;
}

// cptr at "<": the tag up to its closing ">" (one that is outside square
// brackets and not the end of "->"), as a string shared by equal tags.
static char *get_tag(void) {
  ++cptr;
  cinc = 0;
  int brackets = 0;
  for (;;) {
    int c = (unsigned char)*cptr;
    if (c == '\n') syntax_error(lineno, line, cptr);
    if (c == '>' && brackets == 0 && cptr[-1] != '-') break;
    if (c == '[') ++brackets;
    if (c == ']') --brackets;
    cachec(c);
    ++cptr;
  }
  ++cptr;
  cachec('\0');
  for (int i = 0; i < ntags; ++i)
    if (strcmp(cache, tag_table[i]) == 0) return tag_table[i];
  if (ntags >= tagmax) {
    tagmax += TAG_STEP;
    tag_table = (char **)grow(tag_table, (size_t)tagmax * sizeof(char *));
  }
  size_t n = strlen(cache) + 1;
  char *s = (char *)allocate((unsigned)n);
  memcpy(s, cache, n);
  tag_table[ntags++] = s;
  return s;
}

// cptr at "%" (or a backslash): the keyword's code; cptr is left after it.
static int keyword(void) {
  char *t_cptr = cptr;
  int c = (unsigned char)*++cptr;
  if (is_letter(c)) {
    cinc = 0;
    while (name_char(c)) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      cachec(c);
      c = (unsigned char)*++cptr;
    }
    cachec('\0');
    if (strcmp(cache, "token") == 0 || strcmp(cache, "term") == 0) return KW_TOKEN;
    if (strcmp(cache, "type") == 0) return KW_TYPE;
    if (strcmp(cache, "left") == 0) return KW_LEFT;
    if (strcmp(cache, "right") == 0) return KW_RIGHT;
    if (strcmp(cache, "nonassoc") == 0 || strcmp(cache, "binary") == 0) return KW_NONASSOC;
    if (strcmp(cache, "start") == 0) return KW_START;
    if (strcmp(cache, "union") == 0) return KW_UNION;
    if (strcmp(cache, "ident") == 0) return KW_IDENT;
  } else {
    ++cptr;
    switch (c) {
      case '{': return KW_TEXT;
      case '%':
      case '\\': return KW_MARK;
      case '<': return KW_LEFT;
      case '>': return KW_RIGHT;
      case '0': return KW_TOKEN;
      case '2': return KW_NONASSOC;
      default: break;
    }
  }
  syntax_error(lineno, line, t_cptr);
}

// ---------------------------------------------------------------------------
// Copying text: strings, character literals and comments of the target
// language are copied whole, so that what they contain is not interpreted.

// cptr just after an opening double quote (already written to f): copies
// the rest of the string, escapes included, through its closing quote.
// sp locates the opening quote for the diagnostic.
static void copy_string(FILE *f, int quote, const saved_pos *sp) {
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
static void copy_quoted(FILE *f, int quote) {
  saved_pos sp;
  save_pos(&sp, cptr - 1);
  copy_string(f, quote, &sp);
  drop_pos(&sp);
}

// cptr just after a single quote (already written): copies a following
// character literal 'c', '\ddd' or '\c'; otherwise the quote stands alone.
static void copy_char_literal(FILE *f) {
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
static void copy_comment(FILE *f) {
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
static void copy_text(void) {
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
static void copy_union(void) {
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
static void copy_ident(void) {
  FILE *f = output_file;
  int c = nextc();
  if (c == EOF) unexpected_EOF();
  if (c != '"') syntax_error(lineno, line, cptr);
  ++outline;
  fprintf(f, "#ident \"");
  for (;;) {
    c = (unsigned char)*++cptr;
    if (c == '\n') {
      fprintf(f, "\"\n");
      return;
    }
    putc(c, f);
    if (c == '"') {
      putc('\n', f);
      ++cptr;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Declarations

static void declare_tokens(int assoc) {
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
    symbol_record *bp;
    if (name_start(c))
      bp = get_name();
    else if (is_quote(c))
      bp = get_literal();
    else
      return;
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

static void declare_types(void) {
  int c = nextc();
  if (c == EOF) unexpected_EOF();
  if (c != '<') syntax_error(lineno, line, cptr);
  char *tag = get_tag();
  for (;;) {
    c = nextc();
    symbol_record *bp;
    if (name_start(c))
      bp = get_name();
    else if (is_quote(c))
      bp = get_literal();
    else
      return;
    if (bp->type_tag && tag != bp->type_tag) retyped_warning(bp->name);
    bp->type_tag = tag;
  }
}

static void declare_start(void) {
  for (;;) {
    int c = nextc();
    if (!name_start(c)) return;
    symbol_record *bp = get_name();
    if (bp->symbol_class == CLASS_TERMINAL) terminal_start(bp->name);
    if (++entry_counter >= 256) too_many_entries();
    bp->entry_number = (unsigned char)entry_counter;
  }
}

static void read_declarations(void) {
  cache_size = CACHE_STEP;
  free(cache);
  cache = (char *)allocate((unsigned)cache_size);
  for (;;) {
    int c = nextc();
    if (c == EOF) unexpected_EOF();
    if (c != '%') syntax_error(lineno, line, cptr);
    switch (keyword()) {
      case KW_MARK: return;
      case KW_TEXT: copy_text(); break;
      case KW_TYPE: declare_types(); break;
      case KW_START: declare_start(); break;
      case KW_UNION: copy_union(); break;
      case KW_IDENT: copy_ident(); break;
      case KW_TOKEN: declare_tokens(ASSOC_TOKEN); break;
      case KW_LEFT: declare_tokens(ASSOC_LEFT); break;
      case KW_RIGHT: declare_tokens(ASSOC_RIGHT); break;
      case KW_NONASSOC: declare_tokens(ASSOC_NONASSOC); break;
    }
  }
}

// The token type: one constructor per declared token, in order of first
// appearance, written to the module and to the interface.
void output_token_type(void) {
  fprintf(output_file, "type token =\n");
  fprintf(interface_file, "type token =\n");
  ++outline;
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    if (bp->symbol_class != CLASS_TERMINAL || !bp->is_declared_token) continue;
    fprintf(output_file, "  | %s", bp->name);
    fprintf(interface_file, "  | %s", bp->name);
    if (bp->type_tag) {
      fprintf(output_file, " of (%s)", bp->type_tag);
      fprintf(interface_file, " of (%s)", bp->type_tag);
    }
    fprintf(output_file, "\n");
    fprintf(interface_file, "\n");
    ++outline;
  }
  fprintf(output_file, "\n");
  fprintf(interface_file, "\n");
  ++outline;
}

// ---------------------------------------------------------------------------
// Rules

static void initialize_grammar(void) {
  nitems = 4;
  maxitems = ITEM_STEP;
  pitem = (symbol_record **)allocate((unsigned)maxitems * sizeof(symbol_record *));
  nrules = 3;
  maxrules = RULE_STEP;
  plhs = (symbol_record **)allocate((unsigned)maxrules * sizeof(symbol_record *));
  rprec = (short *)allocate((unsigned)maxrules * sizeof(short));
  rassoc = (char *)allocate((unsigned)maxrules);
}

static void expand_items(void) {
  maxitems += ITEM_STEP;
  pitem = (symbol_record **)grow(pitem, (size_t)maxitems * sizeof(symbol_record *));
}

static void expand_rules(void) {
  maxrules += RULE_STEP;
  plhs = (symbol_record **)grow(plhs, (size_t)maxrules * sizeof(symbol_record *));
  rprec = (short *)grow(rprec, (size_t)maxrules * sizeof(short));
  rassoc = (char *)grow(rassoc, (size_t)maxrules);
}

static void add_item(symbol_record *bp) {
  if (nitems >= maxitems) expand_items();
  pitem[nitems++] = bp;
}

static void start_rule(symbol_record *bp, int s_lineno) {
  if (bp->symbol_class == CLASS_TERMINAL) terminal_lhs(s_lineno);
  bp->symbol_class = CLASS_NONTERMINAL;
  if (nrules >= maxrules) expand_rules();
  plhs[nrules] = bp;
  rprec[nrules] = VALUE_UNDEFINED;
  rassoc[nrules] = ASSOC_TOKEN;
  at_first = 1;
}

static void end_rule(void) {
  if (!last_was_action) default_action_error();
  last_was_action = 0;
  add_item(0);
  ++nrules;
}

// Before the first rule: %{ blocks and %start lists; then the first rule's
// left-hand side, which becomes the goal.
static void advance_to_start(void) {
  int c;
  for (;;) {
    c = nextc();
    if (c != '%') break;
    char *s_cptr = cptr;
    switch (keyword()) {
      case KW_MARK: no_grammar();
      case KW_TEXT: copy_text(); break;
      case KW_START: declare_start(); break;
      default: syntax_error(lineno, line, s_cptr);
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

static void add_symbol(void) {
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

// The symbol of the current alternative that $i names (1 <= i <= n).
static symbol_record *rhs_symbol(int i, int n) { return pitem[nitems + i - n - 1]; }

// Rewrites the action at cptr ("{" or "=") into a function of the action
// file: bindings of the typed right-hand-side values, the body with $i
// replaced by _i, and the left-hand side's type.
static void copy_action(void) {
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
      if (item->symbol_class == CLASS_TERMINAL && !item->type_tag)
        illegal_token_ref(i, item->name);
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

// At "%" in the rules section: returns 1 at the end of the section ("%%"),
// else reads a %prec override for the current rule and returns 0.
static int mark_symbol(void) {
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
  symbol_record *bp;
  if (name_start(c))
    bp = get_name();
  else if (is_quote(c))
    bp = get_literal();
  else
    syntax_error(lineno, line, cptr);
  if (rprec[nrules] != VALUE_UNDEFINED && bp->precedence != rprec[nrules]) prec_redeclared();
  rprec[nrules] = bp->precedence;
  rassoc[nrules] = bp->associativity;
  return 0;
}

static void read_grammar(void) {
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
int is_polymorphic(const char *tag) {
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
static void make_goal(void) {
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

static void free_tags(void) {
  retired_tags = tag_table;
  nretired_tags = ntags;
  tag_table = 0;
  ntags = tagmax = 0;
}

// ---------------------------------------------------------------------------
// Checking and packing

void pack_names(void) {
  size_t len = sizeof "$accept" + sizeof "$end";
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) len += strlen(bp->name) + 1;
  name_pool = (char *)allocate((unsigned)len);
  strcpy(name_pool, "$accept");
  strcpy(name_pool + sizeof "$accept", "$end");
  char *t = name_pool + sizeof "$accept" + sizeof "$end";
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    char *p = t;
    size_t n = strlen(bp->name) + 1;
    memcpy(t, bp->name, n);
    t += n;
    free(bp->name);
    bp->name = p;
  }
  symbols_now_pooled();
}

void check_symbols(void) {
  if (goal->symbol_class == CLASS_UNKNOWN) undefined_goal(goal->name);
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol)
    if (bp->symbol_class == CLASS_UNKNOWN) undefined_symbol(bp->name);
}

static int compare_shorts(const void *a, const void *b) {
  return *(const short *)a - *(const short *)b;
}

void pack_symbols(void) {
  nsyms = 2;
  ntokens = 1;
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    ++nsyms;
    if (bp->symbol_class == CLASS_TERMINAL) ++ntokens;
  }
  start_symbol = ntokens;
  nvars = nsyms - ntokens;
  // Symbol numbers are 16-bit: beyond that they would wrap and index the
  // arrays below out of bounds.
  if (nsyms > SHRT_MAX) fatal("too many symbols");

  symbol_name = (char **)allocate((unsigned)nsyms * sizeof(char *));
  symbol_value = (short *)allocate((unsigned)nsyms * sizeof(short));
  symbol_prec = (short *)allocate((unsigned)nsyms * sizeof(short));
  symbol_assoc = (char *)allocate((unsigned)nsyms);
  symbol_tag = (char **)allocate((unsigned)nsyms * sizeof(char *));
  symbol_true_token = (char *)allocate((unsigned)nsyms);

  // Terminals 1.. and nonterminals start_symbol+1.. in appearance order.
  symbol_record **v = packed_order =
      (symbol_record **)allocate((unsigned)nsyms * sizeof(symbol_record *));
  int i = 1, j = start_symbol + 1;
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    if (bp->symbol_class == CLASS_TERMINAL)
      v[i++] = bp;
    else
      v[j++] = bp;
  }
  for (i = 1; i < ntokens; ++i) v[i]->symbol_index = (short)i;

  // Nonterminals: %entry% first (goto column 0), the others after it.
  goal->symbol_index = (short)(start_symbol + 1);
  goal->token_number = 0;
  int k = start_symbol + 2, column = 1;
  for (i = start_symbol + 1; i < nsyms; ++i) {
    if (v[i] == goal) continue;
    v[i]->symbol_index = (short)k++;
    v[i]->token_number = (short)column++;
  }

  // Token numbers above 256 already taken, ascending (duplicates kept).
  short *taken = (short *)allocate((unsigned)ntokens * sizeof(short));
  int ntaken = 0;
  for (i = 1; i < ntokens; ++i) {
    int n = v[i]->token_number;
    if (n > 256) taken[ntaken++] = (short)n;
  }
  qsort(taken, (size_t)ntaken, sizeof(short), compare_shorts);
  if (ntokens > 1 && v[1]->token_number == VALUE_UNDEFINED) v[1]->token_number = 256;
  int next = 257;
  j = 0;
  for (i = 2; i < ntokens; ++i) {
    if (v[i]->token_number != VALUE_UNDEFINED) continue;
    for (;;) {
      while (j < ntaken && taken[j] < next) ++j;
      if (j < ntaken && taken[j] == next) {
        ++next;
        continue;
      }
      break;
    }
    v[i]->token_number = (short)next++;
  }
  free(taken);

  static char empty_tag[1];
  symbol_name[0] = name_pool + sizeof "$accept";
  symbol_value[0] = 0;
  symbol_prec[0] = 0;
  symbol_assoc[0] = ASSOC_TOKEN;
  symbol_tag[0] = empty_tag;
  symbol_true_token[0] = 0;
  for (i = 1; i < ntokens; ++i) {
    symbol_name[i] = v[i]->name;
    symbol_value[i] = v[i]->token_number;
    symbol_prec[i] = v[i]->precedence;
    symbol_assoc[i] = v[i]->associativity;
    symbol_tag[i] = v[i]->type_tag;
    symbol_true_token[i] = v[i]->is_declared_token;
  }
  symbol_name[start_symbol] = name_pool;
  symbol_value[start_symbol] = -1;
  symbol_prec[start_symbol] = 0;
  symbol_assoc[start_symbol] = ASSOC_TOKEN;
  symbol_tag[start_symbol] = empty_tag;
  symbol_true_token[start_symbol] = 0;
  for (i = start_symbol + 1; i < nsyms; ++i) {
    k = v[i]->symbol_index;
    symbol_name[k] = v[i]->name;
    symbol_value[k] = v[i]->token_number;
    symbol_prec[k] = v[i]->precedence;
    symbol_assoc[k] = v[i]->associativity;
    symbol_tag[k] = v[i]->type_tag;
    symbol_true_token[k] = v[i]->is_declared_token;
  }
  free(packed_order);
  packed_order = 0;
}

void pack_grammar(void) {
  // Rule numbers are 16-bit in the tables; item positions are internal.
  if (nrules > SHRT_MAX) fatal("too many items");
  ritem = (short *)allocate((unsigned)nitems * sizeof(short));
  rlhs = (short *)allocate((unsigned)nrules * sizeof(short));
  rrhs = (item_no *)allocate((unsigned)(nrules + 1) * sizeof(item_no));
  rprec = (short *)grow(rprec, (size_t)nrules * sizeof(short));
  rassoc = (char *)grow(rassoc, (size_t)nrules);

  ritem[0] = -1;
  ritem[1] = goal->symbol_index;
  ritem[2] = 0;
  ritem[3] = -2;
  rlhs[0] = rlhs[1] = 0;
  rlhs[2] = (short)start_symbol;
  rrhs[0] = rrhs[1] = 0;
  rrhs[2] = 1;
  for (int r = 0; r < 3; ++r) {
    rprec[r] = 0;
    rassoc[r] = ASSOC_TOKEN;
  }
  int j = 4;
  int r;
  for (r = 3; r < nrules; ++r) {
    rlhs[r] = plhs[r]->symbol_index;
    rrhs[r] = (item_no)j;
    int assoc = ASSOC_TOKEN, p = 0;
    while (pitem[j]) {
      ritem[j] = pitem[j]->symbol_index;
      if (pitem[j]->symbol_class == CLASS_TERMINAL) {
        p = pitem[j]->precedence;
        assoc = pitem[j]->associativity;
      }
      ++j;
    }
    ritem[j] = (short)-r;
    ++j;
    if (rprec[r] == VALUE_UNDEFINED) {
      rprec[r] = (short)p;
      rassoc[r] = (char)assoc;
    }
  }
  rrhs[r] = (item_no)j;
  free(plhs);
  plhs = 0;
  free(pitem);
  pitem = 0;
  maxitems = maxrules = 0;
}

// The rule listing at the head of the report (with -v).
void print_grammar(void) {
  if (!vflag || verbose_file == 0) return;
  FILE *f = verbose_file;
  int k = 1;
  size_t spacing = 0;
  for (int i = 2; i < nrules; ++i) {
    if (rlhs[i] != rlhs[i - 1]) {
      if (i != 2) fprintf(f, "\n");
      fprintf(f, "%4d  %s :", i - 2, symbol_name[rlhs[i]]);
      spacing = strlen(symbol_name[rlhs[i]]) + 1;
    } else {
      fprintf(f, "%4d  ", i - 2);
      for (size_t s = 0; s < spacing; ++s) putc(' ', f);
      putc('|', f);
    }
    while (ritem[k] >= 0) {
      fprintf(f, " %s", symbol_name[ritem[k]]);
      ++k;
    }
    ++k;
    putc('\n', f);
  }
}

// The temporaries are complete once the grammar is read: a write that
// failed would leave actions or text out of the module.
static void flush_temporary(FILE *f, const char *name) {
  if (f && (fflush(f) != 0 || ferror(f))) write_error(name);
}

void reader(void) {
  nactive_pos = 0;
  free(virtual_input_file_name);
  size_t n = strlen(input_file_name) + 1;
  virtual_input_file_name = (char *)allocate((unsigned)n);
  memcpy(virtual_input_file_name, input_file_name, n);
  create_symbol_table();
  read_declarations();
  output_token_type();
  read_grammar();
  make_goal();
  free_symbol_table();
  free_tags();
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

void reset_reader_state(void) {
  free(line);
  line = cptr = 0;
  linesize = 0;
  lineno = 0;
  saw_eof = 0;
  free(cache);
  cache = 0;
  cache_size = cinc = 0;
  for (int i = 0; i < ntags; ++i) free(tag_table[i]);
  free(tag_table);
  tag_table = 0;
  ntags = tagmax = 0;
  for (int i = 0; i < nretired_tags; ++i) free(retired_tags[i]);
  free(retired_tags);
  retired_tags = 0;
  nretired_tags = 0;
  prec = 0;
  unionized = 0;
  free(virtual_input_file_name);
  virtual_input_file_name = 0;
  for (int i = 0; i < SAVED_SLOTS; ++i) {
    free(saved_lines[i]);
    saved_lines[i] = 0;
  }
  // Positions left by a run that ended in an error lived in its frames.
  nactive_pos = 0;
  free(pitem);
  pitem = 0;
  free(plhs);
  plhs = 0;
  maxitems = maxrules = 0;
  last_was_action = at_first = 0;
  goal = 0;
  entry_counter = 0;
  free(packed_order);
  packed_order = 0;
  free(name_pool);
  name_pool = 0;
  nsyms = ntokens = nvars = start_symbol = 0;
  free(symbol_name);
  free(symbol_value);
  free(symbol_prec);
  free(symbol_assoc);
  free(symbol_tag);
  free(symbol_true_token);
  symbol_name = 0;
  symbol_value = 0;
  symbol_prec = 0;
  symbol_assoc = 0;
  symbol_tag = 0;
  symbol_true_token = 0;
  nrules = nitems = 0;
  free(ritem);
  free(rlhs);
  free(rrhs);
  free(rprec);
  free(rassoc);
  ritem = rlhs = rprec = 0;
  rrhs = 0;
  rassoc = 0;
  outline = 0;
}
