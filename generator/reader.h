// reader.h: what the reader's files share among themselves. The reader is
//   scanner.cpp    lines, line directives, comments, names, numbers,
//                  literals, tags and keywords of the grammar;
//   text_copy.cpp  %{ %} text, %union, %ident and the rewritten actions;
//   reader.cpp     the declarations and rules, and the entry point reader();
//   pack.cpp       the checks of the symbols and the packed grammar model.
// Their shared variables are declared in defs.h; this header holds the
// functions and records that stay among these files.
#ifndef KWELYACC_READER_H
#define KWELYACC_READER_H

#include <stddef.h>

#include "defs.h"

// Directive naming a line of a file: "# N "file"".
inline constexpr char line_format[] = "# %d \"%s\"\n";

// ---------------------------------------------------------------------------
// Character classes: ASCII only, independent of the locale.

inline bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool name_start(int c) { return is_letter(c) || c == '_' || c == '.' || c == '$'; }
inline bool name_char(int c) { return name_start(c) || is_digit(c); }
inline bool is_quote(int c) { return c == '\'' || c == '"'; }

// ---------------------------------------------------------------------------
// Scanner (scanner.cpp)

// Where a construct that may span lines began: its line number and its line,
// for the diagnostic. The line is copied only when the reader is about to
// leave it (get_line calls keep_saved_lines first), so that a long line
// holding many short constructs is not copied once per construct.
struct saved_pos {
  int lineno;
  char *text; // the current line buffer until copied, then the copy
  int offset; // of the construct's first character in text
  bool owned; // text is a copy (from dup_line)
};

// Registers p as the position of the construct starting at at, in the
// current line; drop_pos ends it. pos_cptr is the construct's first
// character in the saved line, or null.
void save_pos(saved_pos *p, const char *at);
void drop_pos(saved_pos *p);
char *pos_cptr(const saved_pos *p);

// realloc that ends the run through no_space() on failure.
void *grow(void *p, size_t n);

void start_scanner(void); // before the first line: file name, cache
void retire_tags(void);   // after reading: the tags now belong to the model
void reset_scanner_state(void);

void get_line(void); // the next line, without line directives
int nextc(void);     // the next significant character, or EOF
symbol_record *get_name(void);
int get_number(void);
symbol_record *get_literal(void);
char *get_tag(void);
int keyword(void); // KW_*

// ---------------------------------------------------------------------------
// Text copying (text_copy.cpp); each is called with cptr after its keyword.

void copy_text(void);
void copy_union(void);
void copy_ident(void);
void copy_action(void); // cptr at the action's "{" or "="

// ---------------------------------------------------------------------------
// Packing (pack.cpp)

void reset_pack_state(void);

#endif
