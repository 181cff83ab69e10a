// diagnostics.cpp: every message kwelyacc prints, one function per message.
// Warnings return; errors end the run through done() with status 1 (grammar
// errors) or 2 (fatal conditions of the program itself).
#include <stdio.h>
#include <stdlib.h>

#include "defs.h"

// The line shown under a positioned message: the text up to its newline,
// every character that is neither printable nor a tab as "?", then a caret
// line that reproduces the tabs so that the caret stands under st_cptr.
void print_pos(const char *st_line, const char *st_cptr)
{
  // With no line text, the message keeps only what its caller has already printed, with no source
  // line and no caret.
  if (st_line == 0) return;
  const char *s;
  for (s = st_line; *s != '\n' && *s != '\0'; ++s) {
    // Each byte gives exactly one output character, so a two-byte UTF-8 letter shows as two
    // question marks. The caret loop below also steps by bytes, which keeps the columns aligned.
    unsigned char c = (unsigned char)*s;
    if ((c >= 32 && c < 127) || c == '\t')
      putc(c, stderr);
    else
      putc('?', stderr);
  }
  putc('\n', stderr);
  // For a tab followed by "ab@c" with st_cptr at the "@", this prints a tab and two spaces, so the
  // caret lands under the "@". A pointer beyond the end of the line puts the caret just after the
  // last character shown.
  for (s = st_line; s < st_cptr && *s != '\n' && *s != '\0'; ++s)
    putc(*s == '\t' ? '\t' : ' ', stderr);
  putc('^', stderr);
  putc('\n', stderr);
}

// "File "NAME", line N: " in front of every positioned message.
static void file_line(int n)
{
  // No newline here: the caller's text completes the same line.
  fprintf(stderr, "File \"%s\", line %d: ", virtual_input_file_name ? virtual_input_file_name : "",
          n);
}

// ---------------------------------------------------------------------------
// Fatal conditions: status 2.

void fatal(const char *msg)
{
  fprintf(stderr, "%s: f - %s\n", myname, msg);
  // done() ends in exit(), so fatal() never returns. map_goto() relies on this, having no return
  // value after its call. On the way out, done() deletes the temporaries and, as the status is
  // positive, the module and the interface, but it leaves the report.
  done(2);
}

// allocate() calls this when calloc fails and hands back its pointer without a further test, so
// this must not return.
void no_space(void)
{
  fprintf(stderr, "%s: f - out of space\n", myname);
  done(2);
}

// The functions that open files go on to use the stream after this call, so it must not return
// either. done() skips streams that are still null, so only files already opened are removed.
void open_error(const char *filename)
{
  fprintf(stderr, "%s: f - cannot open \"%s\"\n", myname, filename);
  done(2);
}

// Returns, unlike its neighbours, because done() itself reaches it through check_written();
// exiting from here would enter done() a second time.
void cannot_write(const char *filename)
{
  fprintf(stderr, "%s: f - cannot write \"%s\"\n", myname, filename ? filename : "");
}

void write_error(const char *filename)
{
  cannot_write(filename);
  // A nonzero status makes done() skip its own check of the output streams, so the failure is not
  // reported twice.
  done(2);
}

// ---------------------------------------------------------------------------
// Grammar errors with a position: status 1.

void unexpected_EOF(void)
{
  file_line(lineno);
  fprintf(stderr, "unexpected end-of-file\n");
  done(1);
}

// The position comes from the caller and not from the globals, so the message can point at a line
// other than the current one. The text must still be readable here, since print_pos() walks
// through it.
void syntax_error(int st_lineno, const char *st_line, const char *st_cptr)
{
  file_line(st_lineno);
  fprintf(stderr, "syntax error\n");
  print_pos(st_line, st_cptr);
  done(1);
}

void unterminated_comment(int c_lineno, const char *c_line, const char *c_cptr)
{
  file_line(c_lineno);
  fprintf(stderr, "unmatched /*\n");
  print_pos(c_line, c_cptr);
  done(1);
}

void unterminated_string(int s_lineno, const char *s_line, const char *s_cptr)
{
  file_line(s_lineno);
  fprintf(stderr, "unterminated string\n");
  print_pos(s_line, s_cptr);
  done(1);
}

void unterminated_text(int t_lineno, const char *t_line, const char *t_cptr)
{
  file_line(t_lineno);
  // The doubled percent sign prints as one, giving "unmatched %{".
  fprintf(stderr, "unmatched %%{\n");
  print_pos(t_line, t_cptr);
  done(1);
}

void unterminated_union(int u_lineno, const char *u_line, const char *u_cptr)
{
  file_line(u_lineno);
  fprintf(stderr, "unterminated %%union declaration\n");
  print_pos(u_line, u_cptr);
  done(1);
}

void over_unionized(const char *u_cptr)
{
  file_line(lineno);
  fprintf(stderr, "too many %%union declarations\n");
  // u_cptr has to point into the global line, because print_pos() finds the caret column by
  // walking from the start of line up to it.
  print_pos(line, u_cptr);
  done(1);
}

void illegal_character(const char *c_cptr)
{
  file_line(lineno);
  fprintf(stderr, "illegal character\n");
  print_pos(line, c_cptr);
  done(1);
}

void used_reserved(const char *s)
{
  file_line(lineno);
  fprintf(stderr, "illegal use of reserved symbol `%s'\n", s);
  done(1);
}

void terminal_start(const char *s)
{
  file_line(lineno);
  fprintf(stderr, "the entry point `%s' is a token\n", s);
  done(1);
}

void too_many_entries(void)
{
  file_line(lineno);
  // The limit is part of the text and the counting is left to the caller, so a changed limit must
  // be changed here too.
  fprintf(stderr, "more than 256 entry points\n");
  done(1);
}

void no_grammar(void)
{
  file_line(lineno);
  fprintf(stderr, "no grammar has been specified\n");
  done(1);
}

void terminal_lhs(int s_lineno)
{
  file_line(s_lineno);
  fprintf(stderr, "a token appears on the lhs of a production\n");
  done(1);
}

void unterminated_action(int a_lineno, const char *a_line, const char *a_cptr)
{
  file_line(a_lineno);
  fprintf(stderr, "unterminated action\n");
  print_pos(a_line, a_cptr);
  done(1);
}

void unknown_rhs(int i)
{
  file_line(lineno);
  fprintf(stderr, "$%d is unbound\n", i);
  done(1);
}

void illegal_token_ref(int i, const char *name)
{
  file_line(lineno);
  fprintf(stderr, "$%d refers to terminal `%s', which has no argument\n", i, name);
  done(1);
}

void default_action_error(void)
{
  file_line(lineno);
  fprintf(stderr, "no action specified for this production\n");
  done(1);
}

// ---------------------------------------------------------------------------
// Grammar errors without a position: status 1.

void undefined_goal(const char *s)
{
  fprintf(stderr, "%s: e - the start symbol `%s' is undefined\n", myname, s);
  done(1);
}

void undefined_symbol(const char *s)
{
  fprintf(stderr, "%s: e - the symbol `%s' is undefined\n", myname, s);
  done(1);
}

void entry_without_type(const char *s)
{
  fprintf(stderr, "%s: e - no type has been declared for the start symbol `%s'\n", myname, s);
  done(1);
}

void polymorphic_entry_point(const char *s)
{
  fprintf(stderr, "%s: e - the start symbol `%s' has a polymorphic type\n", myname, s);
  done(1);
}

// ---------------------------------------------------------------------------
// Warnings: the run goes on.

void prec_redeclared(void)
{
  // Only prints: which of the two declarations stands is up to the caller, which carries on
  // afterwards.
  file_line(lineno);
  fprintf(stderr, "warning: conflicting %%prec specifiers\n");
}

void revalued_warning(const char *s)
{
  file_line(lineno);
  fprintf(stderr, "warning: the value of `%s' has been redeclared\n", s);
}

void reprec_warning(const char *s)
{
  file_line(lineno);
  fprintf(stderr, "warning: the precedence of `%s' has been redeclared\n", s);
}

void retyped_warning(const char *s)
{
  file_line(lineno);
  fprintf(stderr, "warning: the type of `%s' has been redeclared\n", s);
}

// ---------------------------------------------------------------------------
// Summary lines of the conflict analysis.

void report_unused_rules(int n)
{
  // Zero or a negative count prints nothing.
  if (n == 1)
    fprintf(stderr, "1 rule never reduced\n");
  else if (n > 1)
    fprintf(stderr, "%d rules never reduced\n", n);
}

void report_conflicts(int sr_total, int rr_total)
{
  if (sr_total == 0 && rr_total == 0) return;
  if (sr_total == 1)
    fprintf(stderr, "1 shift/reduce conflict");
  else if (sr_total > 1)
    fprintf(stderr, "%d shift/reduce conflicts", sr_total);
  // The comma appears only when both kinds occur: totals 1 and 3 give "1 shift/reduce conflict, 3
  // reduce/reduce conflicts."
  if (sr_total && rr_total) fprintf(stderr, ", ");
  if (rr_total == 1)
    fprintf(stderr, "1 reduce/reduce conflict");
  else if (rr_total > 1)
    fprintf(stderr, "%d reduce/reduce conflicts", rr_total);
  fprintf(stderr, ".\n");
}

// ---------------------------------------------------------------------------
// A failed GEN_ASSERT: a fault of the generator itself.

void gen_assert_failed(const char *cond, const char *file, int line)
{
  // The parameter line hides the global of that name used by the positioned messages.
  fprintf(stderr, "%s: f - internal check failed: %s (%s:%d)\n", myname, cond, file, line);
  // abort() bypasses done(), so the temporaries and partly written outputs stay on disk and
  // done_hook is not run.
  abort();
}
