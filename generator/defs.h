// defs.h: the state kwelyacc's phases share.
//
// kwelyacc runs its phases once, in order (see driver.cpp), each handing its
// results to the next through the process-wide variables declared here:
//   - the driver's command-line flags, file names and streams (driver.cpp);
//   - the symbol table and its records, alive while the grammar is read
//     (symbols.cpp);
//   - the reader's position, scratch buffers (scanner.cpp) and
//     rule-building arrays (reader.cpp);
//   - the packed grammar model that every later phase reads (filled by
//     pack_symbols and pack_grammar in pack.cpp, alive to the end of the
//     run);
//   - the module writer, which counts the module's lines (output.cpp);
//   - one function per diagnostic (diagnostics.cpp).
// Every diagnostic that stops the run ends in done(), which removes the
// temporary files and, on failure, the partial outputs.
#ifndef KWELYACC_DEFS_H
#define KWELYACC_DEFS_H

#include <stddef.h>
#include <stdio.h>

// ---------------------------------------------------------------------------
// Fixed texts and limits

#define KWELYACC_VERSION_BANNER "The Kwel parser generator, version 3.10.1"

#define SYMBOL_TABLE_SIZE 4096 // buckets of the symbol hash table
#define MAX_ENTRY_POINTS 255   // entry numbers run from 1 to 255

// Symbol classes (symbol_record.symbol_class).
#define CLASS_UNKNOWN 0
#define CLASS_TERMINAL 1
#define CLASS_NONTERMINAL 2

// Associativities (symbol_record.associativity, symbol_assoc, rassoc).
#define ASSOC_TOKEN 0
#define ASSOC_LEFT 1
#define ASSOC_RIGHT 2
#define ASSOC_NONASSOC 3

// Token number not assigned yet.
#define VALUE_UNDEFINED (-1)
#define MAX_TOKEN_NUMBER 32767 // largest token number the 16-bit tables hold

// Keyword codes returned by the reader's keyword scanner.
#define KW_TOKEN 0
#define KW_LEFT 1
#define KW_RIGHT 2
#define KW_NONASSOC 3
#define KW_MARK 4
#define KW_TEXT 5
#define KW_TYPE 6
#define KW_START 7
#define KW_UNION 8
#define KW_IDENT 9

// ---------------------------------------------------------------------------
// Invariant checks. GEN_ASSERT states what the code relies on, chiefly that
// a symbol, rule, item or state number is within the array it indexes. It
// is compiled only into the debug, sanitize and torture builds
// (KWEL_DEBUG_CHECKS); in release builds it evaluates nothing. A failed
// check is a fault of the generator, not of the grammar: it names the check
// and aborts.

#ifdef KWEL_DEBUG_CHECKS
#define GEN_ASSERT(cond) ((cond) ? (void)0 : gen_assert_failed(#cond, __FILE__, __LINE__))
#else
#define GEN_ASSERT(cond) ((void)sizeof(cond))
#endif
[[noreturn]] void gen_assert_failed(const char *cond, const char *file, int line);

// ---------------------------------------------------------------------------
// Typed numbers of the packed model: every number in it is signed 16-bit.

typedef short symbol_no; // 0 .. nsyms-1; terminals below start_symbol
typedef short rule_no;   // 0 .. nrules-1; rules 0 and 1 are placeholders
typedef int item_no;     // index into ritem, 0 .. nitems-1; never written to
                         // the tables, so not bound to their 16 bits
typedef short token_no;  // a terminal's token number (symbol_value)

// ---------------------------------------------------------------------------
// Symbol records (symbols.cpp). One per distinct name, created only by
// lookup(), chained by hash bucket and in order of first appearance.

struct symbol_record {
  symbol_record *hash_link;   // next record in the same bucket
  symbol_record *next_symbol; // next record in order of first appearance
  char *name;                 // identifier, or a literal in canonical quoted form
  char *type_tag;             // shared with the tag table; null when untyped
  token_no token_number;      // VALUE_UNDEFINED until assigned
  symbol_no symbol_index;     // number in the packed model
  short precedence;           // 0 = none
  char symbol_class;          // CLASS_*
  char associativity;         // ASSOC_*
  unsigned char entry_number; // 0, or 1..255 for an entry point
  char is_declared_token;     // named by %token / %term
};
typedef symbol_record bucket;

extern symbol_record **symbol_table; // SYMBOL_TABLE_SIZE bucket heads
extern symbol_record *first_symbol;  // ends of the appearance list
extern symbol_record *last_symbol;

int hash(const char *name);
symbol_record *make_bucket(const char *name);
symbol_record *lookup(const char *name);
void create_symbol_table(void);
void free_symbol_table(void);
void free_symbols(void);
void symbols_now_pooled(void); // the records' names now live in name_pool

// ---------------------------------------------------------------------------
// Driver (driver.cpp)

extern const char *myname;    // program name used in messages
extern char *input_file_name; // grammar file name as given ("" for stdin)
extern char *file_prefix;     // prefix of the output file names

extern FILE *input_file;     // grammar stream (stdin for "-")
extern FILE *action_file;    // temporary: rewritten actions (yacc.a)
extern FILE *entry_file;     // temporary: entry functions (yacc.e)
extern FILE *text_file;      // temporary: %{ %} and %union text (yacc.t)
extern FILE *output_file;    // the generated module (prefix.ml)
extern FILE *code_file;      // the same stream as output_file
extern FILE *interface_file; // the interface (prefix.mli)
extern FILE *verbose_file;   // the report (prefix.output), only with -v

extern char vflag; // -v: write the report
extern char qflag; // -q: accepted, read by nothing

extern char *action_file_name;
extern char *entry_file_name;
extern char *text_file_name;
extern char *output_file_name;
extern char *code_file_name;
extern char *interface_file_name;
extern char *verbose_file_name;

// Zero-filled allocation used by every phase; n == 0 gives a null pointer;
// failure ends the run through no_space().
void *allocate(unsigned n);
// The single exit path: closes and deletes the temporaries, on status > 0
// also the partial .ml and .mli, then exits with status.
[[noreturn]] void done(int status);

void set_signals(void);
void getargs(int argc, char **argv);
void create_file_names(void);
void open_files(void);
// Prints the usage line and ends the run with status 1.
[[noreturn]] void usage(void);

// Test seam. When set, done() calls this hook (after its clean-up) instead of
// exit(); the hook must not return (it longjmps back to its harness). A hook
// that returns anyway falls through to exit().
extern void (*done_hook)(int status);

// Releases everything the driver, reader and packed model hold and puts
// every variable of this header back to its initial value, closing any open
// stream. For harnesses that run the reader many times in one process.
void reset_generator_state(void);
void reset_symbols_state(void); // symbols.cpp's part of the above
void reset_reader_state(void);  // the reader's part of the above

// ---------------------------------------------------------------------------
// Reader: scanner.cpp (position, scratch buffer, tags), reader.cpp
// (declarations and rules), text_copy.cpp, pack.cpp; reader.h holds what
// only they share.

extern char *line;   // current line with its newline; null after EOF
extern int linesize; // capacity of line
extern char *cptr;   // current position in line
extern int lineno;   // number of the current line, from 1
extern char saw_eof; // end of input met

extern char *cache; // scratch buffer for names, literals, tags
extern int cache_size;
extern int cinc; // fill level of cache

extern char **tag_table; // distinct type tags; equal texts share a string
extern int ntags;
extern int tagmax;

extern int prec;                      // current precedence level
extern char unionized;                // a %union was seen
extern char *virtual_input_file_name; // file name shown in messages

// Rule building (reader.cpp): pitem holds each rule's right-hand side
// followed by a null; positions 0-3 stand for rules 0-2.
extern symbol_record **pitem;
extern int maxitems;
extern symbol_record **plhs; // left-hand side of each rule
extern int maxrules;
extern char last_was_action;
extern char at_first;
extern symbol_record *goal; // lhs of the first rule, then "%entry%"

// The reader's entry point: reads the grammar, writes the token type, the
// rewritten actions, entry functions, interface declarations and stored
// text, checks the symbols and packs the grammar model. With -v it also
// writes the rule listing of the report.
void reader(void);
// Writes the token type to the module and the interface (reader.cpp).
void output_token_type(void);
// Writes the rule listing at the head of the report (report.cpp).
void print_grammar(void);

// Polymorphism test on an entry point's type tag (reader.cpp).
int is_polymorphic(const char *tag);

// ---------------------------------------------------------------------------
// Packed grammar model (filled by pack_names, pack_symbols, pack_grammar)
//
// Symbol 0 is "$end"; 1 .. ntokens-1 are the terminals in order of first
// appearance, 1 being "error"; start_symbol (== ntokens) is "$accept";
// start_symbol+1 is "%entry%"; the other nonterminals follow. Rules 0 and 1
// are placeholders, rule 2 is $accept : %entry% $end, rules 3.. are the
// grammar's rules followed by one rule per entry point. The right-hand side
// of rule r is ritem[rrhs[r]] up to the item holding -r.

extern char *name_pool; // "$accept", "$end", then every record's name

extern int nsyms;        // records + 2
extern int ntokens;      // terminal records + 1
extern int nvars;        // nsyms - ntokens
extern int start_symbol; // == ntokens

extern char **symbol_name;      // [nsyms] pointers into name_pool
extern short *symbol_value;     // [nsyms] token number / goto column
extern short *symbol_prec;      // [nsyms]
extern char *symbol_assoc;      // [nsyms]
extern char **symbol_tag;       // [nsyms] type tag; null when untyped, "" for $end, $accept
extern char *symbol_true_token; // [nsyms] declared-token flag

extern int nrules;      // rules including the three reserved ones
extern int nitems;      // length of ritem
extern short *ritem;    // [nitems] symbol_no, or -rule_no ending a rule
extern symbol_no *rlhs; // [nrules]
extern item_no *rrhs;   // [nrules+1]; rrhs[nrules] == nitems
extern short *rprec;    // [nrules]; -1 while reading: no %prec yet
extern char *rassoc;    // [nrules]

void pack_names(void);
void check_symbols(void);
void pack_symbols(void);
void pack_grammar(void);

// ---------------------------------------------------------------------------
// Module writer (output.cpp). Every phase writes the generated module
// (code_file) through these; they count the newlines they write in outline,
// so that a line directive naming the module names the right line.

extern int outline; // newlines written to the module so far
void module_putc(int c);
void module_puts(const char *s);
void module_write(const char *s, size_t n);
void module_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Diagnostics (diagnostics.cpp), one function per message, all on stderr.

// Echoes st_line up to its newline (control characters as "?") and a caret
// under st_cptr, tabs reproduced. Prints nothing when st_line is null.
void print_pos(const char *st_line, const char *st_cptr);

// Fatal conditions of the program: status 2.
[[noreturn]] void fatal(const char *msg);
[[noreturn]] void no_space(void);
[[noreturn]] void open_error(const char *filename);
// A file whose writing failed (disk full, I/O error): its contents would be
// incomplete, so the run ends with status 2 rather than report success.
[[noreturn]] void write_error(const char *filename);
// The message of write_error alone, for done(), which is already ending
// the run and sets the status itself.
void cannot_write(const char *filename);

// Grammar errors with a position: status 1.
[[noreturn]] void unexpected_EOF(void);
[[noreturn]] void syntax_error(int st_lineno, const char *st_line, const char *st_cptr);
[[noreturn]] void unterminated_comment(int c_lineno, const char *c_line, const char *c_cptr);
[[noreturn]] void unterminated_string(int s_lineno, const char *s_line, const char *s_cptr);
[[noreturn]] void unterminated_text(int t_lineno, const char *t_line, const char *t_cptr);
[[noreturn]] void unterminated_union(int u_lineno, const char *u_line, const char *u_cptr);
[[noreturn]] void over_unionized(const char *u_cptr);
[[noreturn]] void illegal_character(const char *c_cptr);
[[noreturn]] void used_reserved(const char *s);
[[noreturn]] void terminal_start(const char *s);
[[noreturn]] void too_many_entries(void);
[[noreturn]] void no_grammar(void);
[[noreturn]] void terminal_lhs(int s_lineno);
[[noreturn]] void unterminated_action(int a_lineno, const char *a_line, const char *a_cptr);
[[noreturn]] void unknown_rhs(int i);
[[noreturn]] void illegal_token_ref(int i, const char *name);
[[noreturn]] void default_action_error(void);

// Grammar errors without a position: status 1.
[[noreturn]] void undefined_goal(const char *s);
[[noreturn]] void undefined_symbol(const char *s);
[[noreturn]] void entry_without_type(const char *s);
[[noreturn]] void polymorphic_entry_point(const char *s);

// Warnings: they return.
void prec_redeclared(void);
void revalued_warning(const char *s);
void reprec_warning(const char *s);
void retyped_warning(const char *s);

// Summary lines of the conflict analysis (no prefix, the run goes on).
// Each prints nothing when its counts are all zero.
void report_unused_rules(int n);
void report_conflicts(int sr_total, int rr_total);

#endif
