// scanner.cpp: the grammar scanner. Reads the grammar file line by line
// (applying line directives), skips blanks and comments, and reads names,
// numbers, literals, type tags and keywords. Keeps copies of the lines on
// which multi-line constructs began, for their diagnostics.
//
// Owned state: the reader's position (line, cptr, lineno, saw_eof,
// virtual_input_file_name), the scratch buffer (cache) and the tag table.
// The tags stay referenced by the packed model, so the tag table is retired
// after reading, not freed; a reset frees it.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reader.h"

#define LINESIZE 100   // growth step of the line buffer
#define CACHE_STEP 256 // growth step of the scratch buffer
#define TAG_STEP 16    // growth step of the tag table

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
char *virtual_input_file_name;

// The tag table once retired (retire_tags).
static char **retired_tags;
static int nretired_tags;

// ---------------------------------------------------------------------------
// Character classes beyond those of reader.h

static bool is_octal(int c) { return c >= '0' && c <= '7'; }
static int hex_value(int c)
{
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------
// Saved copies of lines, kept for diagnostics about constructs that span
// lines. The slots make them reachable, so that a harness that resets the
// state after an error loses nothing.

#define SAVED_SLOTS 8
static char *saved_lines[SAVED_SLOTS];

// A copy of the current line (through its newline and a NUL), or null.
static char *dup_line(void)
{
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

static void release_line(char *p)
{
  if (p == 0) return;
  for (int i = 0; i < SAVED_SLOTS; ++i)
    if (saved_lines[i] == p) saved_lines[i] = 0;
  free(p);
}

// The positions of the constructs being read, innermost last.
static saved_pos *active_pos[SAVED_SLOTS];
static int nactive_pos;

void save_pos(saved_pos *p, const char *at)
{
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

void drop_pos(saved_pos *p)
{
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

char *pos_cptr(const saved_pos *p) { return p->text ? p->text + p->offset : 0; }

// The current line is about to be replaced: every position still pointing
// into it gets its own copy.
static void keep_saved_lines(void)
{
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

void *grow(void *p, size_t n)
{
  void *q = realloc(p, n);
  if (q == 0) no_space();
  return q;
}

// Reads the next line, with its newline (added when the last line has none)
// and a NUL, into line. At end of input releases the buffer and sets saw_eof.
// A NUL byte in the input is refused as an illegal character.
void get_line(void)
{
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
  if (lineno < INT_MAX) ++lineno; // a directive may have set it near the limit
  int i = 0;
  int nul_at = -1;
  for (;;) {
    if (i + 2 > linesize) {
      linesize += LINESIZE;
      line = (char *)grow(line, (size_t)linesize);
    }
    if (c == '\0') {
      if (nul_at < 0) nul_at = i;
      c = 1; // shown as "?" in the diagnostic below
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
static void parse_line_directive(void)
{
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
static void next_line(void)
{
  get_line();
  parse_line_directive();
}

static void skip_comment(void)
{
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
int nextc(void)
{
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

static void cachec(int c)
{
  if (cinc >= cache_size) {
    cache_size += CACHE_STEP;
    cache = (char *)grow(cache, (size_t)cache_size);
  }
  cache[cinc++] = (char)c;
}

static bool is_reserved(const char *name)
{
  if (strcmp(name, ".") == 0 || strcmp(name, "$accept") == 0 || strcmp(name, "$end") == 0)
    return true;
  if (name[0] == '$' && name[1] == '$' && is_digit(name[2])) {
    const char *s = name + 2;
    while (is_digit(*s)) ++s;
    return *s == '\0';
  }
  return false;
}

symbol_record *get_name(void)
{
  cinc = 0;
  for (int c = (unsigned char)*cptr; name_char(c); c = (unsigned char)*++cptr) cachec(c);
  cachec('\0');
  if (is_reserved(cache)) used_reserved(cache);
  return lookup(cache);
}

// Decimal digits from cptr; saturates at INT_MAX instead of overflowing.
int get_number(void)
{
  int n = 0;
  for (int c = (unsigned char)*cptr; is_digit(c); c = (unsigned char)*++cptr)
    n = add_digit(n, c - '0');
  return n;
}

// The canonical name of the literal held in cache[0 .. n): single quotes for
// one character, double quotes otherwise; backslash and the quote escaped,
// non-printable characters as \a .. \r or three octal digits.
static char *literal_name(int n)
{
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
      case 7:
        *t++ = 'a';
        break;
      case 8:
        *t++ = 'b';
        break;
      case 9:
        *t++ = 't';
        break;
      case 10:
        *t++ = 'n';
        break;
      case 11:
        *t++ = 'v';
        break;
      case 12:
        *t++ = 'f';
        break;
      case 13:
        *t++ = 'r';
        break;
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

symbol_record *get_literal(void)
{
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
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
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
      case 'a':
        c = 7;
        break;
      case 'b':
        c = 8;
        break;
      case 'f':
        c = 12;
        break;
      case 'n':
        c = 10;
        break;
      case 'r':
        c = 13;
        break;
      case 't':
        c = 9;
        break;
      case 'v':
        c = 11;
        break;
      default:
        break; // the character itself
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
char *get_tag(void)
{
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
int keyword(void)
{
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
    case '{':
      return KW_TEXT;
    case '%':
    case '\\':
      return KW_MARK;
    case '<':
      return KW_LEFT;
    case '>':
      return KW_RIGHT;
    case '0':
      return KW_TOKEN;
    case '2':
      return KW_NONASSOC;
    default:
      break;
    }
  }
  syntax_error(lineno, line, t_cptr);
}

// ---------------------------------------------------------------------------
// Start, end and reset

void start_scanner(void)
{
  nactive_pos = 0;
  free(virtual_input_file_name);
  size_t n = strlen(input_file_name) + 1;
  virtual_input_file_name = (char *)allocate((unsigned)n);
  memcpy(virtual_input_file_name, input_file_name, n);
  cache_size = CACHE_STEP;
  free(cache);
  cache = (char *)allocate((unsigned)cache_size);
}

void retire_tags(void)
{
  retired_tags = tag_table;
  nretired_tags = ntags;
  tag_table = 0;
  ntags = tagmax = 0;
}

void reset_scanner_state(void)
{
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
  free(virtual_input_file_name);
  virtual_input_file_name = 0;
  for (int i = 0; i < SAVED_SLOTS; ++i) {
    free(saved_lines[i]);
    saved_lines[i] = 0;
  }
  // Positions left by a run that ended in an error lived in its frames.
  nactive_pos = 0;
}
