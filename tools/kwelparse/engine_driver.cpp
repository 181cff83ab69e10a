// engine_driver.cpp: loading generated parser modules into the heap and
// driving kwel_parse_engine over sentences of tokens (see engine_driver.h).
//
// The heap values live in registered global roots (the tables record of a
// loaded grammar, the environment and scratch values of a parse), so that
// collections during a parse move them safely. Nothing here raises: the
// engine never does, and allocation failure ends the process.

#include "engine_driver.h"

#include <ctype.h>
#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "engines.h"
#include "fail.h"
#include "gc_ctrl.h"
#include "memory.h"
#include "roots.h"

// ---- Runtime set-up -----------------------------------------------------

static value global_data_root = 0;

// May be called repeatedly: each half has its own guard, so a heap or a table of global data that
// is already set up is left alone. engine_load_grammar calls it before it allocates anything.
void engine_init_runtime()
{
  if (kwel_young_start == nullptr) {
    // Gives each of the 256 tags a header of size zero, so that atom(t) can stand for an empty
    // block without an allocation; make_int_array relies on this for empty arrays.
    for (int t = 0; t < 256; t++) kwel_atom_table[t] = make_header(0, t, COLOUR_WHITE);
    kwel_init_gc(32768, 61440, 61440, 80, 500);
  }
  if (kwel_global_data == 0) {
    // Slots 0-9 stand for the predefined exceptions: distinct strings.
    static const char *names[10] = {
        "Out_of_memory",    "Sys_error", "Failure",       "Invalid_argument", "End_of_file",
        "Division_by_zero", "Not_found", "Match_failure", "Stack_overflow",   "Sys_blocked_io"};
    global_data_root = kwel_alloc(10, 0);
    // The root must be registered before the loop, because each string copied there is an
    // allocation that can start a collection while the block is still being filled.
    kwel_register_global_root(&global_data_root);
    for (int i = 0; i < 10; i++) {
      // The string is held in s and stored only afterwards, so the address of the field is
      // computed after the allocation, when the block may already have moved.
      value s = kwel_copy_string(names[i]);
      kwel_modify(&block_field(global_data_root, i), s);
    }
    kwel_global_data = global_data_root;
    kwel_register_global_root(&kwel_global_data);
  }
}

// Calls f(a, b, c) and turns a raise into a return value: true with *result set, or false with
// *exn set. Only the matching output is written. The jump context lives in this stack frame, so
// kwel_external_raise must stop pointing at it on both ways out.
bool engine_call_catching(value (*f)(value, value, value), value a, value b, value c, value *result,
                          value *exn)
{
  struct kwel_jump_context ctx;
  // Both saved values are taken before _setjmp, so the path entered by a jump can still read them.
  // Saving the previous handler also lets calls of this function nest.
  struct kwel_jump_context *volatile saved = kwel_external_raise;
  local_roots_frame *volatile saved_roots = kwel_local_roots;
  if (_setjmp(ctx.buf) != 0) {
    kwel_external_raise = saved;
    // The jump skipped the functions between the raise and this frame, so any root frames they had
    // pushed lie in dead stack memory and must be dropped from the list.
    kwel_local_roots = saved_roots;
    *exn = kwel_exn_bucket;
    return false;
  }
  kwel_external_raise = &ctx;
  *result = f(a, b, c);
  kwel_external_raise = saved;
  return true;
}

// Returns the text of a Failure exception, and an empty string for any other value. The
// constructor is compared by identity with the slot in kwel_global_data, not by its name, so the
// runtime must have been set up. The length comes from the string value, so zero bytes in the
// message are kept.
std::string engine_failure_message(value exn)
{
  if (!is_block(exn) || block_size(exn) < 2) return "";
  if (block_field(exn, 0) != block_field(kwel_global_data, EXN_FAILURE)) return "";
  value s = block_field(exn, 1);
  if (!is_block(s) || block_tag(s) != TAG_STRING) return "";
  return std::string(string_bytes(s), kwel_string_len_inline(s));
}

// ---- Reading the module text --------------------------------------------

namespace {

// A cursor-free reader: each method looks up its own definition in text and reports through fail.
// It holds a reference, so the string given to the constructor must outlive it. find_record has to
// succeed before find_definition or entry_points is used, since they depend on record and
// record_end.
struct reader {
  const std::string &text;
  std::string error;
  // Where the tables record "let yytables =" begins and ends. The generated
  // definitions are the last ones before it (text copied from the grammar
  // comes earlier), the entry functions follow it.
  size_t record = std::string::npos, record_end = std::string::npos;
  explicit reader(const std::string &t) : text(t) {}

  bool find_record()
  {
    static const char head[] = "let yytables =\n  { Parsing.actions=yyact;\n";
    static const char tail[] = "    Parsing.names_block=yynames_block }\n";
    for (size_t p = 0; (p = text.find(head, p)) != std::string::npos; p++) {
      // The same words in the middle of a line do not count; the search goes on from the next
      // character. The first match at the start of a line that is followed by the closing line is
      // taken as the record.
      if (p != 0 && text[p - 1] != '\n') continue;
      size_t end = text.find(tail, p);
      if (end == std::string::npos) break;
      record = p;
      record_end = end + strlen(tail);
      return true;
    }
    return fail("no tables record (let yytables = ...)");
  }

  // Position just after the last "start" at the start of a line before the
  // tables record, or npos.
  size_t find_definition(const std::string &start) const
  {
    size_t found = std::string::npos;
    // Later matches overwrite earlier ones, so the definition nearest to the record wins over text
    // copied from the grammar. With record still npos the bound would exclude nothing.
    for (size_t p = 0; (p = text.find(start, p)) != std::string::npos && p < record; p++)
      if (p == 0 || text[p - 1] == '\n') found = p + start.size();
    return found;
  }

  // Returns false so that callers can write "return fail(...)". The first message is kept: when
  // string_def adds "bad definition of ..." after string_literal has failed, the more precise
  // inner message is the one reported.
  bool fail(const std::string &msg)
  {
    if (error.empty()) error = msg;
    return false;
  }

  // Position just after "name" at the start of a line, or npos.
  size_t find_line(const std::string &start) const
  {
    size_t pos = 0;
    while (true) {
      // Unlike find_definition this takes the first match and does not need the record, which is
      // why token_type can run before find_record.
      pos = text.find(start, pos);
      if (pos == std::string::npos) return pos;
      if (pos == 0 || text[pos - 1] == '\n') return pos + start.size();
      pos++;
    }
  }

  // Moves *p over white space and comments. A comment ends at the first "*)"; an unclosed one
  // moves *p to the end of the text, where the caller's next check fails.
  void skip_blanks(size_t *p) const
  {
    while (*p < text.size()) {
      char c = text[*p];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        (*p)++;
      } else if (c == '(' && *p + 1 < text.size() && text[*p + 1] == '*') {
        size_t end = text.find("*)", *p + 2);
        *p = end == std::string::npos ? text.size() : end + 2;
      } else {
        break;
      }
    }
  }

  // A string literal starting at *p (the opening quote), with the escapes of
  // the generated text: \ddd, \n, \t, \r, \b, \\, \", \', \xhh and
  // backslash-newline (which also skips the next line's leading blanks).
  bool string_literal(size_t *p, std::string *out)
  {
    if (*p >= text.size() || text[*p] != '"') return fail("string expected");
    // i runs ahead while *p stays on the opening quote; the caller's position moves past the
    // literal only once the closing quote has been found.
    size_t i = *p + 1;
    out->clear();
    while (true) {
      if (i >= text.size()) return fail("unterminated string");
      char c = text[i++];
      if (c == '"') break;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i >= text.size()) return fail("unterminated string");
      c = text[i++];
      if (c >= '0' && c <= '9') {
        if (i + 1 >= text.size() || !isdigit((unsigned char)text[i]) ||
            !isdigit((unsigned char)text[i + 1]))
          return fail("bad escape in string");
        // A decimal escape has exactly three digits: for \065 this gives 0 * 100 + 6 * 10 + 5 =
        // 65, the letter A. Three digits can reach 999, so values above 255, which do not fit a
        // byte, are refused.
        int v = (c - '0') * 100 + (text[i] - '0') * 10 + (text[i + 1] - '0');
        if (v > 255) return fail("bad escape in string");
        out->push_back((char)v);
        i += 2;
      } else if (c == '\n' || c == '\r') {
        if (c == '\r' && i < text.size() && text[i] == '\n') i++;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
      } else if (c == 'x') {
        if (i + 1 >= text.size() || !isxdigit((unsigned char)text[i]) ||
            !isxdigit((unsigned char)text[i + 1]))
          return fail("bad escape in string");
        // Exactly two hexadecimal digits, checked above: \x41 gives 4 * 16 + 1 = 65.
        out->push_back((char)strtol(text.substr(i, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        switch (c) {
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case ' ':
          out->push_back(' ');
          break;
        case '\\':
        case '"':
        case '\'':
          out->push_back(c);
          break;
        default:
          return fail("bad escape in string");
        }
      }
    }
    *p = i;
    return true;
  }

  // Reads an optional minus sign and one to nine digits after blanks and comments. The limit of
  // nine digits keeps the value below 1000000000, so strtol cannot overflow and the cast to int in
  // int_array is exact. On failure *p may have moved over the blanks, but not over the number.
  bool integer(size_t *p, long *out)
  {
    skip_blanks(p);
    size_t i = *p;
    if (i < text.size() && text[i] == '-') i++;
    size_t digits = i;
    while (i < text.size() && isdigit((unsigned char)text[i])) i++;
    if (i == digits || i - digits > 9) return fail("integer expected");
    *out = strtol(text.substr(*p, i - *p).c_str(), nullptr, 10);
    *p = i;
    return true;
  }

  // "let name = "string"".
  bool string_def(const char *name, std::string *out)
  {
    // The " =" after the name keeps a name from matching a longer one: "let yytable =" does not
    // find "let yytablesize =".
    size_t p = find_definition(std::string("let ") + name + " =");
    if (p == std::string::npos) return fail(std::string("no definition of ") + name);
    skip_blanks(&p);
    if (!string_literal(&p, out)) return fail(std::string("bad definition of ") + name);
    return true;
  }

  // A string of 16-bit little-endian numbers.
  bool short_table(const char *name, std::vector<int> *out)
  {
    std::string bytes;
    if (!string_def(name, &bytes)) return false;
    // Checked before the loop, which reads bytes in pairs and would otherwise go past the last
    // one.
    if (bytes.size() % 2 != 0) return fail(std::string(name) + " has an odd number of bytes");
    out->clear();
    // The low byte comes first and the cast to int16_t restores the sign: bytes 44 and 1 give 44 +
    // 256 = 300, while 255 and 255 give 65535, which becomes -1. Going through unsigned char keeps
    // bytes above 127 from spreading their sign into the high half.
    for (size_t i = 0; i < bytes.size(); i += 2)
      out->push_back((int16_t)((unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8)));
    return true;
  }

  // "let name = [| n; n; ... |]" (comments allowed).
  bool int_array(const char *name, std::vector<int> *out)
  {
    size_t p = find_definition(std::string("let ") + name + " =");
    if (p == std::string::npos) return fail(std::string("no definition of ") + name);
    skip_blanks(&p);
    // Here p can equal text.size() but not exceed it, and compare clips at the end of the text, so
    // a definition cut short is reported as bad instead of being read past its end.
    if (text.compare(p, 2, "[|") != 0) return fail(std::string("bad definition of ") + name);
    p += 2;
    out->clear();
    // Each round consumes at least one digit or fails, so the loop ends on any input. An unclosed
    // array ends in a failure of integer.
    while (true) {
      skip_blanks(&p);
      if (text.compare(p, 2, "|]") == 0) break;
      long v;
      if (!integer(&p, &v)) return fail(std::string("bad element in ") + name);
      out->push_back((int)v);
      skip_blanks(&p);
      // The separator is optional, so "[| 1; 2 |]" and "[| 1; 2; |]" both give two elements.
      if (p < text.size() && text[p] == ';') p++;
    }
    return true;
  }

  // For a single plain number such as yytablesize; the range is left for the caller to check.
  bool int_def(const char *name, long *out)
  {
    size_t p = find_definition(std::string("let ") + name + " =");
    if (p == std::string::npos) return fail(std::string("no definition of ") + name);
    if (!integer(&p, out)) return fail(std::string("bad definition of ") + name);
    return true;
  }

  // The line that starts at p, without its line feed; p must not be greater than text.size(). The
  // last line may lack a line feed.
  std::string line_at(size_t p) const
  {
    size_t end = text.find('\n', p);
    return text.substr(p, end == std::string::npos ? std::string::npos : end - p);
  }

  // The constructors of "type token =", one "  | Name" or
  // "  | Name of (type)" line each.
  bool token_type(std::vector<engine_token_kind> *out)
  {
    size_t p = find_line("type token =");
    if (p == std::string::npos)
      return fail("no token type: not a parser module written by kwelyacc");
    // From here p stands on the line feed before the line to be read, hence the p + 1 below. The
    // first line that does not begin with "  | " ends the type.
    p = text.find('\n', p);
    out->clear();
    while (p != std::string::npos && p + 1 < text.size()) {
      std::string line = line_at(p + 1);
      if (line.compare(0, 4, "  | ") != 0) break;
      engine_token_kind k;
      size_t of = line.find(" of (", 4);
      if (of == std::string::npos) {
        k.name = line.substr(4);
        k.has_arg = false;
      } else {
        // The last parenthesis of the line closes the type, so a type with parentheses inside is
        // kept whole. For "  | NUM of (int)" of is 7 and close is 15: the name is the 3 characters
        // from 4, and the type the 3 characters from 12, "int".
        size_t close = line.rfind(')');
        if (close == std::string::npos || close < of + 5)
          return fail("bad token type line: " + line);
        k.name = line.substr(4, of - 4);
        k.has_arg = true;
        k.arg_type = line.substr(of + 5, close - (of + 5));
      }
      while (!k.name.empty() && (k.name.back() == ' ' || k.name.back() == '\r')) k.name.pop_back();
      if (k.name.empty()) return fail("bad token type line: " + line);
      // Placeholders: the index and the token number are known only after check_tables has counted
      // the constructors and read the translation arrays.
      k.index = 0;
      k.number = 0;
      out->push_back(k);
      p = text.find('\n', p + 1);
    }
    return true;
  }

  // The entry functions, right after the tables record: each a line
  // "let NAME (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) ="
  // and a line "   (Parsing.yyparse yytables N lexfun lexbuf : TYPE)".
  bool entry_points(std::vector<engine_entry> *out)
  {
    static const char decl[] = " (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =\n";
    static const char call[] = "   (Parsing.yyparse yytables ";
    out->clear();
    // find_record leaves record_end just after the line feed of the record's last line, so the
    // first entry function must start exactly here.
    size_t p = record_end;
    while (p < text.size() && text.compare(p, 4, "let ") == 0) {
      size_t name_end = text.find(decl, p);
      size_t eol = text.find('\n', p);
      // decl may be found in some later function; a position beyond the end of the current line
      // means that this "let" is no entry function, and the list ends.
      if (name_end == std::string::npos || name_end > eol) break;
      engine_entry e;
      e.name = text.substr(p + 4, name_end - (p + 4));
      size_t q = name_end + strlen(decl);
      if (text.compare(q, strlen(call), call) != 0) return fail("bad entry function " + e.name);
      q += strlen(call);
      long n;
      // The number after yytables picks the entry at run time: engine_parse puts it in the
      // environment as the current token. Anything outside 1 to 255 is refused.
      if (!integer(&q, &n) || n < 1 || n > 255) return fail("bad entry function " + e.name);
      e.number = (int)n;
      out->push_back(e);
      // The rest of the line, with the result type, is skipped without being looked at.
      p = text.find('\n', q);
      if (p == std::string::npos) break;
      p++;
    }
    if (out->empty()) return fail("no entry function");
    return true;
  }
};

// A 16-bit table as a string value.
value make_short_table(const std::vector<int> &v)
{
  // The reverse of short_table: 300 is written as bytes 44 and 1, and -1 as 255 and 255. The
  // result is not rooted, so the caller has to store it in a rooted block before allocating again.
  value s = kwel_alloc_string(v.size() * 2);
  unsigned char *b = string_ubytes(s);
  for (size_t i = 0; i < v.size(); i++) {
    b[2 * i] = (unsigned char)(v[i] & 0xff);
    b[2 * i + 1] = (unsigned char)((v[i] >> 8) & 0xff);
  }
  return s;
}

// Copies by length, not up to a zero byte, because the name tables contain zero bytes as
// separators. As with make_short_table, the caller must store the result before the next
// allocation.
value make_bytes(const std::string &bytes)
{
  value s = kwel_alloc_string(bytes.size());
  memcpy(string_bytes(s), bytes.data(), bytes.size());
  return s;
}

// The elements are immediate integers, so filling the array allocates nothing for them. An empty
// vector yields the shared block of size zero.
value make_int_array(const std::vector<int> &v)
{
  if (v.empty()) return atom(0);
  value a = kwel_alloc(v.size(), 0);
  for (size_t i = 0; i < v.size(); i++) kwel_modify(&block_field(a, i), value_of_int(v[i]));
  return a;
}

// The hits of a packed row: key k is in the row with base b when b != 0,
// 0 <= b + k <= tablesize and check[b + k] == k. Cells are grouped by the
// base they belong to (cell index minus key), so a row costs its own size.
struct packed {
  // References to the caller's vectors, which must outlive this object and have the same length,
  // since row uses one index for both. check_tables compares the lengths before it builds one.
  const std::vector<int> &table, &check;
  std::unordered_map<int, std::vector<int>> cells_of_base;
  packed(const std::vector<int> &t, const std::vector<int> &c) : table(t), check(c)
  {
    // If check[7] is 3, cell 7 belongs to base 4, and row(4, f) will call f(3, table[7]). Cells
    // with a negative check belong to no row. Cells are visited in rising order, so row delivers
    // its keys in rising order too.
    for (int i = 0; i < (int)check.size(); i++)
      if (check[i] >= 0) cells_of_base[i - check[i]].push_back(i);
  }
  // Calls f(key, entry) for each key of the row with base b.
  template <class F>
  void row(int b, F f) const
  {
    if (b == 0) return;
    // A base without cells is a row in which no key hits, not an error.
    auto it = cells_of_base.find(b);
    if (it == cells_of_base.end()) return;
    for (int i : it->second) f(check[i], table[i]);
  }
};

} // namespace

// Checks that every number the engine will use as an index is in range, and
// computes the symbol that enters each state.
static bool check_tables(reader &r, engine_grammar *g, const std::vector<int> &defred,
                         const std::vector<int> &dgoto, const std::vector<int> &sindex,
                         const std::vector<int> &rindex, const std::vector<int> &gindex,
                         const std::vector<int> &table, const std::vector<int> &check,
                         const std::vector<int> &transl_const, const std::vector<int> &transl_block)
{
  // The lengths are compared first, since the loops below index one vector with positions taken
  // from another. The counts are kept in locals and copied into g only at the end, when all checks
  // have passed.
  int nstates = (int)defred.size(), nrules = (int)g->lhs.size(), ncols = (int)dgoto.size();
  if (nstates == 0) return r.fail("no states");
  if (sindex.size() != defred.size() || rindex.size() != defred.size())
    return r.fail("yysindex, yyrindex and yydefred differ in length");
  if (g->len.size() != g->lhs.size() || nrules < 2) return r.fail("bad yylhs or yylen");
  if (gindex.size() != dgoto.size() || ncols == 0) return r.fail("bad yydgoto or yygindex");
  // Packed rows may reach index tablesize itself, so each of the two vectors needs one element
  // more than that.
  if ((int)table.size() != g->tablesize + 1 || (int)check.size() != g->tablesize + 1)
    return r.fail("yytable and yycheck do not have yytablesize + 1 elements");
  // Starts at 1: rule 0 is a slot that packed rows may not name, so its entries are not checked.
  // The earlier test on nrules makes sure that at least one further rule exists.
  for (int i = 1; i < nrules; i++) {
    if (g->lhs[i] < 0 || g->lhs[i] >= ncols) return r.fail("yylhs names a missing goto column");
    if (g->len[i] < 0) return r.fail("negative rule length");
  }
  // Unlike the packed reduce rows below, 0 is accepted here; by the yacc convention it marks a
  // state without a default reduction.
  for (int d : defred)
    if (d < 0 || d >= nrules) return r.fail("yydefred names a missing rule");
  for (int d : dgoto)
    if (d < 0 || d >= nstates) return r.fail("yydgoto names a missing state");
  packed pk(table, check);
  g->state_symbol.assign(nstates, ENGINE_NO_SYMBOL);
  // A return inside the lambdas would leave only the lambda, so they record a failure here and the
  // function tests it after the loop.
  bool ok = true;
  for (int s = 0; s < nstates; s++) {
    // A shift row: the key is a token number and the entry the state shifted to, so that token is
    // the symbol which enters the target. The first symbol found is kept.
    pk.row(sindex[s], [&](int key, int target) {
      if (target < 0 || target >= nstates) {
        ok = false;
      } else if (g->state_symbol[target] == ENGINE_NO_SYMBOL) {
        g->state_symbol[target] = key;
      }
    });
    // A reduce row: the entries are rule numbers, and 0 is not a valid one.
    pk.row(rindex[s], [&](int, int rule) {
      if (rule < 1 || rule >= nrules) ok = false;
    });
  }
  if (!ok) return r.fail("a packed row names a missing state or rule");
  for (int c = 0; c < ncols; c++) {
    // Columns are stored as -1 - c to keep them apart from token numbers, which are not negative:
    // column 0 becomes -1 and column 3 becomes -4. State 0 is left without a symbol when it is
    // only the default of a column.
    if (g->state_symbol[dgoto[c]] == ENGINE_NO_SYMBOL && dgoto[c] != 0)
      g->state_symbol[dgoto[c]] = -1 - c;
    // The exceptions to the default goto: here the key is the state uncovered by the reduction, so
    // it has to be a valid state as well as the target.
    pk.row(gindex[c], [&](int key, int target) {
      if (key >= nstates || target < 0 || target >= nstates) {
        ok = false;
      } else if (g->state_symbol[target] == ENGINE_NO_SYMBOL) {
        g->state_symbol[target] = -1 - c;
      }
    });
  }
  if (!ok) return r.fail("a goto column names a missing state");
  // Constructors and their token numbers.
  int nconst = 0, nblock = 0;
  // Constructors with and without an argument are numbered separately, each from 0. With A, B of
  // (int) and C in this order, A gets 0, B gets 0 and C gets 1.
  for (auto &k : g->tokens) k.index = k.has_arg ? nblock++ : nconst++;
  // Tokens with an argument are blocks tagged with their constructor number,
  // which must stay below the tags the collector treats specially.
  if (nblock > TAG_LAZY) return r.fail("more tokens with an argument than block tags");
  // Each translation array holds one element more than there are constructors of its kind, so
  // every index given out above is in range when the numbers are read below.
  if ((int)transl_const.size() != nconst + 1 || (int)transl_block.size() != nblock + 1)
    return r.fail("yytransl_const or yytransl_block does not match the token type");
  for (auto &k : g->tokens) k.number = k.has_arg ? transl_block[k.index] : transl_const[k.index];
  g->nstates = nstates;
  g->nrules = nrules;
  g->ncols = ncols;
  return true;
}

// Names are the token type's constructors, in the same order.
static bool check_names(reader &r, const engine_grammar &g, const std::string &names, bool block)
{
  // Each name is followed by a zero byte, so "IF\0THEN\0" matches the constructors IF and THEN.
  // Only the constructors of the requested kind take part; the others are passed over.
  size_t p = 0;
  for (auto &k : g.tokens) {
    if (k.has_arg != block) continue;
    size_t end = names.find('\0', p);
    if (end == std::string::npos || names.compare(p, end - p, k.name) != 0)
      return r.fail(std::string(block ? "yynames_block" : "yynames_const") +
                    " does not match the token type");
    p = end + 1;
  }
  // Every constructor has been matched here; bytes left over mean that the table holds more names
  // than the type.
  if (p != names.size())
    return r.fail(std::string(block ? "yynames_block" : "yynames_const") +
                  " does not match the token type");
  return true;
}

// The text with each CR LF line end made LF. kwelyacc writes its module and
// report as text files, whose lines end in CR LF on Windows; a CR before a
// line feed is never part of what the reader looks at.
static std::string lf_line_ends(const std::string &text)
{
  std::string out;
  out.reserve(text.size());
  // A CR that no line feed follows is kept, also at the very end of the text.
  for (size_t i = 0; i < text.size(); i++)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

bool engine_load_grammar(const std::string &module_text, engine_grammar *g, std::string *error)
{
  engine_init_runtime();
  // Drops the root of a grammar loaded earlier into the same object, so that the address is not
  // registered twice. It also clears loaded, so a load that fails leaves g unloaded, even though
  // some of its vectors may already be overwritten.
  engine_unload_grammar(g);
  // This copy must live as long as r, which refers to it.
  const std::string text = lf_line_ends(module_text);
  reader r(text);
  std::vector<int> transl_const, transl_block, defred, dgoto, sindex, rindex, gindex, table, check;
  std::string names_const, names_block;
  long tablesize = 0;
  // The chain stops at the first failure. Its order matters: find_record comes before everything
  // that searches relative to the record; only token_type does without it.
  bool ok = r.token_type(&g->tokens) && r.find_record() && r.entry_points(&g->entries) &&
            r.int_array("yytransl_const", &transl_const) &&
            r.int_array("yytransl_block", &transl_block) && r.short_table("yylhs", &g->lhs) &&
            r.short_table("yylen", &g->len) && r.short_table("yydefred", &defred) &&
            r.short_table("yydgoto", &dgoto) && r.short_table("yysindex", &sindex) &&
            r.short_table("yyrindex", &rindex) && r.short_table("yygindex", &gindex) &&
            r.int_def("yytablesize", &tablesize) && r.short_table("yytable", &table) &&
            r.short_table("yycheck", &check) && r.string_def("yynames_const", &names_const) &&
            r.string_def("yynames_block", &names_block);
  // Checked before the cast to int and before check_tables adds 1 to it.
  if (ok && (tablesize < 0 || tablesize > 32767)) ok = r.fail("bad yytablesize");
  if (ok) {
    g->tablesize = (int)tablesize;
    ok = check_tables(r, g, defred, dgoto, sindex, rindex, gindex, table, check, transl_const,
                      transl_block) &&
         check_names(r, *g, names_const, false) && check_names(r, *g, names_block, true);
  }
  if (!ok) {
    *error = r.error;
    return false;
  }
  // The tables record, filled one field at a time: each component is
  // stored right after its allocation, while the record is a root.
  g->tables = kwel_alloc(PARSER_TBL_FIELDS, 0);
  // From here on the collector knows the record by the address of g->tables. While it is loaded, g
  // must stay where it is: a copy or a moved object would hold a field that no collection updates.
  kwel_register_global_root(&g->tables);
  g->loaded = true;
  // The action table needs one entry per rule but no functions: the driver answers the engine's
  // request to run an action itself, in run_action, so integers do as fillers.
  std::vector<int> units(g->nrules, 0);
  value v;
  v = make_int_array(units);
  kwel_modify(&block_field(g->tables, PARSER_TBL_ACTIONS), v);
  v = make_int_array(transl_const);
  kwel_modify(&block_field(g->tables, PARSER_TBL_TRANSL_CONST), v);
  v = make_int_array(transl_block);
  kwel_modify(&block_field(g->tables, PARSER_TBL_TRANSL_BLOCK), v);
  // These seven follow the order of the record's fields from PARSER_TBL_LHS on; the loop computes
  // the field as LHS + i, so changing one order without the other would swap tables.
  const std::vector<int> *shorts[] = {&g->lhs, &g->len, &defred, &dgoto, &sindex, &rindex, &gindex};
  for (int i = 0; i < 7; i++) {
    v = make_short_table(*shorts[i]);
    kwel_modify(&block_field(g->tables, PARSER_TBL_LHS + i), v);
  }
  kwel_modify(&block_field(g->tables, PARSER_TBL_TABLESIZE), value_of_int(tablesize));
  v = make_short_table(table);
  kwel_modify(&block_field(g->tables, PARSER_TBL_TABLE), v);
  v = make_short_table(check);
  kwel_modify(&block_field(g->tables, PARSER_TBL_CHECK), v);
  // No error function is needed either: engine_parse notes the error itself when the engine asks
  // for the call.
  kwel_modify(&block_field(g->tables, PARSER_TBL_ERROR_FUNCTION), VALUE_UNIT);
  v = make_bytes(names_const);
  kwel_modify(&block_field(g->tables, PARSER_TBL_NAMES_CONST), v);
  v = make_bytes(names_block);
  kwel_modify(&block_field(g->tables, PARSER_TBL_NAMES_BLOCK), v);
  return true;
}

bool engine_load_grammar_file(const std::string &path, engine_grammar *g, std::string *error)
{
  // Binary mode hands over the bytes unchanged on every platform; engine_load_grammar deals with
  // the line ends.
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // errno is saved before fclose, which may change it.
  int read_errno = ferror(f) ? errno : 0;
  fclose(f);
  if (read_errno != 0) {
    *error = "cannot read " + path + ": " + strerror(read_errno);
    return false;
  }
  if (!engine_load_grammar(text, g, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

void engine_unload_grammar(engine_grammar *g)
{
  // Only a loaded grammar has a registered root, so a second call changes nothing. The vectors in
  // g keep their contents; loaded is what tells whether the grammar may be used.
  if (g->loaded) kwel_remove_global_root(&g->tables);
  g->loaded = false;
  g->tables = 0;
}

// Fills g->rule_names from the rule list at the head of the report. The grammar must be loaded
// first, as nrules decides which numbers are accepted. On failure the names already in g stay as
// they were.
bool engine_read_rule_names(const std::string &report_text, engine_grammar *g, std::string *error)
{
  const std::string report = lf_line_ends(report_text);
  std::vector<std::string> names(g->nrules);
  std::string current;
  int seen = 0;
  size_t p = 0;
  while (p < report.size()) {
    size_t eol = report.find('\n', p);
    if (eol == std::string::npos) eol = report.size();
    std::string line = report.substr(p, eol - p);
    p = eol + 1;
    // The rule list ends at the first state. Numbered lines in the states would otherwise be taken
    // for rules.
    if (line.compare(0, 6, "state ") == 0) break;
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || !isdigit((unsigned char)line[i])) continue;
    int rule = atoi(line.c_str() + i);
    i = line.find_first_not_of("0123456789", i);
    i = i == std::string::npos ? i : line.find_first_not_of(' ', i);
    if (i == std::string::npos) continue;
    // A rule that starts with "|" continues the previous left-hand side. After "3  expr : expr
    // PLUS expr", the line "4  | NUM" gives rule 4 the name expr as well.
    if (line[i] != '|') {
      size_t end = line.find(' ', i);
      current = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    // An empty current means that an alternative came before any left-hand side.
    if (rule < 0 || rule >= g->nrules || current.empty()) {
      *error = "the report does not list the rules of this grammar";
      return false;
    }
    names[rule] = current;
    seen++;
  }
  // Catches a report that belongs to another grammar or was cut short.
  if (seen != g->nrules) {
    *error = "the report lists " + std::to_string(seen) + " rules, the tables have " +
             std::to_string(g->nrules);
    return false;
  }
  g->rule_names = names;
  return true;
}

std::string engine_token_name(const engine_grammar &g, int number)
{
  // Declared tokens come first, then the two numbers that belong to no constructor. An unknown
  // number is printed in decimal, so the caller gets some text in each case.
  for (auto &k : g.tokens)
    if (k.number == number) return k.name;
  if (number == PARSER_ERRCODE) return "error";
  if (number == 0) return "$end";
  return std::to_string(number);
}

int engine_find_entry(const engine_grammar &g, const std::string &name)
{
  // Returns the position in g.entries, as engine_options.entry expects, not the entry's token
  // number. The -1 for an unknown name is refused by engine_parse.
  for (size_t i = 0; i < g.entries.size(); i++)
    if (g.entries[i].name == name) return (int)i;
  return -1;
}

// ---- Sentences ----------------------------------------------------------

bool engine_read_sentence(const engine_grammar &g, const std::string &line,
                          std::vector<engine_input_token> *out, std::string *error)
{
  out->clear();
  size_t i = 0;
  while (true) {
    while (i < line.size() && isspace((unsigned char)line[i])) i++;
    // A blank line is thus a valid, empty sentence. On failure, *out may already hold the tokens
    // before the bad one.
    if (i >= line.size()) return true;
    size_t start = i;
    while (i < line.size() && !isspace((unsigned char)line[i]) && line[i] != '(') i++;
    std::string name = line.substr(start, i - start);
    engine_input_token t;
    t.kind = -1;
    // kind is a position in g.tokens, which counts all constructors together; it is not the index
    // that make_token puts into the token value.
    for (size_t k = 0; k < g.tokens.size(); k++)
      if (g.tokens[k].name == name) t.kind = (int)k;
    // After the blanks are skipped, the name can be empty only if the next character is an opening
    // parenthesis.
    if (name.empty()) {
      *error = "argument without a token name before it (write NAME(argument))";
      return false;
    }
    if (t.kind < 0) {
      *error = "unknown token " + name;
      return false;
    }
    t.has_arg = false;
    if (i < line.size() && line[i] == '(') {
      // The argument runs to the matching parenthesis.
      int depth = 1;
      // For "ID(f(x))" a becomes 3, the inner pair takes depth to 2 and back to 1, and the loop
      // stops with i at 8. The argument is then the 8 - 1 - 3 = 4 characters from 3, "f(x)".
      size_t a = ++i;
      while (i < line.size() && depth > 0) {
        if (line[i] == '(') depth++;
        if (line[i] == ')') depth--;
        i++;
      }
      if (depth > 0) {
        *error = "unclosed argument of " + name;
        return false;
      }
      if (!g.tokens[t.kind].has_arg) {
        *error = "token " + name + " takes no argument";
        return false;
      }
      t.has_arg = true;
      t.arg = line.substr(a, i - 1 - a);
      const std::string &ty = g.tokens[t.kind].arg_type;
      char *end = nullptr;
      // Only int and float arguments are checked, so that make_token can convert them later
      // without a failure path. Text for any other type is taken as it stands.
      if (ty == "int") {
        errno = 0;
        long v = strtol(t.arg.c_str(), &end, 10);
        // errno catches numbers too large for long, and the two limits those that fit a long but
        // not the runtime's integers. A nonzero *end means that characters are left after the
        // number.
        if (t.arg.empty() || *end != 0 || errno != 0 || v < KWEL_MIN_INT || v > KWEL_MAX_INT) {
          *error = "argument of " + name + " is not an int: " + t.arg;
          return false;
        }
      } else if (ty == "float") {
        strtod(t.arg.c_str(), &end);
        if (t.arg.empty() || *end != 0) {
          *error = "argument of " + name + " is not a float: " + t.arg;
          return false;
        }
      }
    }
    // A token that takes an argument may come without one; has_arg is then false and make_token
    // uses unit. No blank is needed after a closing parenthesis: "A(1)B" gives two tokens.
    out->push_back(t);
  }
}

// The token value handed to the engine: the constructor number, or a block
// tagged with the constructor's tag holding the argument (an int, a float,
// or a string for every other type).
static value make_token(const engine_grammar &g, const engine_input_token &t)
{
  const engine_token_kind &k = g.tokens[t.kind];
  if (!k.has_arg) return value_of_int(k.index);
  value arg = VALUE_UNIT;
  if (t.has_arg) {
    if (k.arg_type == "int") {
      arg = value_of_int(strtol(t.arg.c_str(), nullptr, 10));
    } else if (k.arg_type == "float") {
      // The block is allocated before the number is stored, and arg is still unrooted here; this
      // holds because nothing else is allocated before it reaches arg_root.
      arg = kwel_alloc_small(DOUBLE_WORDS, TAG_DOUBLE);
      kwel_store_double_val(arg, strtod(t.arg.c_str(), nullptr));
    } else {
      arg = make_bytes(t.arg);
    }
  }
  // Allocating the token block can run a collection that moves the argument. A static root,
  // registered once, keeps the argument alive and up to date across it.
  static value arg_root = 0;
  static bool registered = false;
  if (!registered) {
    kwel_register_global_root(&arg_root);
    registered = true;
  }
  arg_root = arg;
  value tok = kwel_alloc_small(1, k.index);
  // Read from the root, not from arg, which may hold the old address after the allocation above.
  block_field(tok, 0) = arg_root;
  // Cleared so that the root does not keep the argument alive after the token is gone.
  arg_root = 0;
  return tok;
}

// ---- Trees --------------------------------------------------------------

// A node: tag 0, field 0 the rule number, then for each right-hand-side
// symbol four fields: symbol (token number, or -1-column), value (a node,
// or the token's argument), start and end positions.
#define NODE_FIELDS_PER_CHILD 4

static void print_value(const engine_grammar &g, const std::vector<engine_input_token> &tokens,
                        int sym, value v, value start, value end, const engine_options &opts,
                        std::string *out);

// Prints by the shape of the value, not by the declared type. Strings are appended by length, so
// zero bytes survive; doubles use %g with its six significant digits, so 3.14159265 prints as
// 3.14159.
static void print_leaf_arg(value v, std::string *out)
{
  char buf[64];
  if (!is_block(v)) {
    snprintf(buf, sizeof buf, "%ld", (long)int_of_value(v));
    *out += buf;
  } else if (block_tag(v) == TAG_STRING) {
    out->append(string_bytes(v), kwel_string_len_inline(v));
  } else if (block_tag(v) == TAG_DOUBLE) {
    snprintf(buf, sizeof buf, "%g", kwel_double_val(v));
    *out += buf;
  } else {
    *out += "_";
  }
}

// Positions are token indices with an exclusive end, as engine_parse sets them: the first token of
// a sentence prints as @0-1.
static void print_positions(value start, value end, const engine_options &opts, std::string *out)
{
  if (!opts.positions) return;
  char buf[64];
  snprintf(buf, sizeof buf, "@%ld-%ld", (long)int_of_value(start), (long)int_of_value(end));
  *out += buf;
}

// Iterative, so that deep trees (long right-recursive lists) print too.
static void print_value(const engine_grammar &g, const std::vector<engine_input_token> &tokens,
                        int sym, value v, value start, value end, const engine_options &opts,
                        std::string *out)
{
  // These are plain copies of heap values, not roots. That works because printing allocates
  // nothing on the collected heap, so no value moves while the stack is in use; an allocation
  // added here would break it.
  struct frame {
    value node;
    size_t child;
    value start, end;
  };
  std::vector<frame> stack;
  // Prints a terminal completely, but for a node only its opening "(name:rule", and pushes a
  // frame; the main loop then prints the children and the closing parenthesis. With rule names
  // read, a rule 4 for expr over one NUM gives "(expr:4 NUM(7))".
  auto open = [&](int s, value val, value st, value en) {
    if (s >= 0) {
      // A terminal: its name, and its argument when it has one.
      *out += engine_token_name(g, s);
      bool has_arg = false;
      for (auto &k : g.tokens)
        if (k.number == s) has_arg = k.has_arg;
      // A typed token written without its argument prints as written: its
      // value is unit, which would read as the argument 0.
      intptr_t at = int_of_value(st);
      // The positions lead back to the input token. The argument is left out only if the leaf
      // spans exactly one token, that token has the same number, and it was written without an
      // argument.
      if (has_arg && at >= 0 && at < (intptr_t)tokens.size() && int_of_value(en) == at + 1 &&
          g.tokens[tokens[at].kind].number == s && !tokens[at].has_arg)
        has_arg = false;
      if (has_arg && s != PARSER_ERRCODE) {
        *out += "(";
        print_leaf_arg(val, out);
        *out += ")";
      }
      print_positions(st, en, opts, out);
      return;
    }
    // A symbol that is not a terminal should carry a tree node; for any other value a question
    // mark is printed and no frame is pushed.
    if (!is_block(val) || block_tag(val) != 0) {
      *out += "?";
      return;
    }
    intptr_t rule = int_of_value(block_field(val, 0));
    *out += "(";
    if (rule >= 0 && rule < (intptr_t)g.rule_names.size()) *out += g.rule_names[rule] + ":";
    *out += std::to_string(rule);
    stack.push_back({val, 0, st, en});
  };
  open(sym, v, start, end);
  while (!stack.empty()) {
    frame &f = stack.back();
    // Field 0 is the rule number, so a node with three children has 1 + 3 * 4 = 13 fields, and (13
    // - 1) / 4 gives 3 again. An empty rule has one field and no children.
    size_t nchildren = (block_size(f.node) - 1) / NODE_FIELDS_PER_CHILD;
    if (f.child == nchildren) {
      *out += ")";
      // Copied before pop_back, since f refers to the frame that is about to be removed.
      value st = f.start, en = f.end;
      stack.pop_back();
      print_positions(st, en, opts, out);
      continue;
    }
    size_t base = 1 + f.child * NODE_FIELDS_PER_CHILD;
    // The step to the next child and the copy of the node come before open, which may push a frame
    // and reallocate the vector, leaving f dangling.
    f.child++;
    value node = f.node;
    *out += " ";
    open((int)int_of_value(block_field(node, base)), block_field(node, base + 1),
         block_field(node, base + 2), block_field(node, base + 3));
  }
}

// ---- The driver ---------------------------------------------------------

// The environment of the running parse and the accepted value, as roots.
static value env_root = 0;
// Holds the accepted value while engine_parse prints it. Both roots are shared by all parses, so
// two parses cannot be active at once.
static value result_root = 0;
static bool roots_registered = false;

// init must be an immediate value, as it is in both callers: it is not rooted here, so an
// allocation could leave a block pointer stale. The caller stores the new array in env_root at
// once.
static value new_stack(intptr_t size, value init)
{
  value a = kwel_alloc(size, 0);
  for (intptr_t i = 0; i < size; i++) kwel_modify(&block_field(a, i), init);
  return a;
}

// Doubles the four stacks, copying their contents.
static void grow_stacks()
{
  intptr_t old = int_of_value(block_field(env_root, PARSER_ENV_STACK_SIZE));
  intptr_t size = old * 2;
  // Relies on the four stack fields having consecutive numbers, with the state stack first and the
  // end positions last.
  for (int s = PARSER_ENV_STATE_STACK; s <= PARSER_ENV_END_POS_STACK; s++) {
    value a = new_stack(size, s == PARSER_ENV_VALUE_STACK ? VALUE_UNIT : value_of_int(0));
    // Fetched after new_stack, because that allocation may have moved the old stack.
    value from = block_field(env_root, s);
    for (intptr_t i = 0; i < old; i++) kwel_modify(&block_field(a, i), block_field(from, i));
    kwel_modify(&block_field(env_root, s), a);
  }
  // Written last, once all four stacks have the new size. The engine finds the grown stacks
  // through the environment when engine_parse resumes it.
  block_field(env_root, PARSER_ENV_STACK_SIZE) = value_of_int(size);
}

// The semantic action of the reduction the engine asked for: a tree node,
// or unit when no tree is wanted.
static value run_action(const engine_grammar &g, const engine_options &opts)
{
  intptr_t asp = int_of_value(block_field(env_root, PARSER_ENV_ACTION_SP));
  intptr_t m = int_of_value(block_field(env_root, PARSER_ENV_RULE_LENGTH));
  intptr_t rule = int_of_value(block_field(env_root, PARSER_ENV_REDUCE_RULE));
  if (!opts.build_tree) return VALUE_UNIT;
  // This is the only allocation here, and it comes before any value is read from the stacks, so
  // the pointers copied below are current. An empty rule, with m equal to 0, gives a node holding
  // just its number.
  value node = kwel_alloc(1 + NODE_FIELDS_PER_CHILD * m, 0);
  kwel_modify(&block_field(node, 0), value_of_int(rule));
  for (intptr_t i = 0; i < m; i++) {
    // The right-hand side occupies the top m slots up to asp: with asp 7 and m 3 the children are
    // read from slots 5, 6 and 7, left to right.
    intptr_t p = asp - m + 1 + i;
    intptr_t state = int_of_value(block_field(block_field(env_root, PARSER_ENV_STATE_STACK), p));
    // The stacks hold states, not symbols; state_symbol, computed by check_tables, tells which
    // symbol led into the state.
    int sym = state >= 0 && state < g.nstates ? g.state_symbol[state] : ENGINE_NO_SYMBOL;
    size_t base = 1 + NODE_FIELDS_PER_CHILD * i;
    kwel_modify(&block_field(node, base), value_of_int(sym));
    kwel_modify(&block_field(node, base + 1),
                block_field(block_field(env_root, PARSER_ENV_VALUE_STACK), p));
    kwel_modify(&block_field(node, base + 2),
                block_field(block_field(env_root, PARSER_ENV_START_POS_STACK), p));
    kwel_modify(&block_field(node, base + 3),
                block_field(block_field(env_root, PARSER_ENV_END_POS_STACK), p));
  }
  return node;
}

// i counts from 0 but the text counts from 1: index 0 with NUM(7) gives "token 1 (NUM(7))". An
// index outside the sentence reads as its end.
std::string engine_describe_token(const engine_grammar &g,
                                  const std::vector<engine_input_token> &tokens, int i)
{
  if (i < 0 || i >= (int)tokens.size()) return "end of sentence";
  std::string s = g.tokens[tokens[i].kind].name;
  if (tokens[i].has_arg) s += "(" + tokens[i].arg + ")";
  return "token " + std::to_string(i + 1) + " (" + s + ")";
}

// Runs the engine as a coroutine: each call passes a command and returns a request, which the
// switch answers by supplying a token, growing the stacks, building a node or noting an error, and
// by choosing the next command. All parse state between calls is in env_root. The outcome, good or
// bad, is returned in res.
engine_result engine_parse(const engine_grammar &g, const std::vector<engine_input_token> &tokens,
                           const engine_options &opts)
{
  engine_result res;
  // A stack size of at least 1 is required because grow_stacks doubles it, and 0 doubled would
  // stay 0.
  if (!g.loaded || opts.entry < 0 || opts.entry >= (int)g.entries.size() || opts.stack_size < 1) {
    res.failure = "no such entry point";
    return res;
  }
  if (!roots_registered) {
    kwel_register_global_root(&env_root);
    kwel_register_global_root(&result_root);
    roots_registered = true;
  }
  // A nested use (from inside an action) is not supported; the environment
  // of the previous parse is simply replaced.
  env_root = kwel_alloc(PARSER_ENV_FIELDS, 0);
  // Every field gets an integer before the stacks are allocated, so a collection during those
  // allocations finds only valid values in the environment.
  for (int f = 0; f < PARSER_ENV_FIELDS; f++)
    kwel_modify(&block_field(env_root, f), value_of_int(0));
  for (int s = PARSER_ENV_STATE_STACK; s <= PARSER_ENV_END_POS_STACK; s++) {
    value a =
        new_stack(opts.stack_size, s == PARSER_ENV_VALUE_STACK ? VALUE_UNIT : value_of_int(0));
    kwel_modify(&block_field(env_root, s), a);
  }
  block_field(env_root, PARSER_ENV_STACK_SIZE) = value_of_int(opts.stack_size);
  block_field(env_root, PARSER_ENV_STACK_BASE) = value_of_int(0);
  block_field(env_root, PARSER_ENV_STACK_TOP) = value_of_int(0);
  // This field selects the entry. It takes the number read from the entry function, not the
  // position in g.entries.
  block_field(env_root, PARSER_ENV_CURRENT_TOKEN) = value_of_int(g.entries[opts.entry].number);
  kwel_modify(&block_field(env_root, PARSER_ENV_TOKEN_VALUE), VALUE_UNIT);
  result_root = 0;

  int next = 0; // next token to read
  // Reductions since the last token was read. Consistent tables make a few
  // per stack slot at most; far beyond that the tables loop.
  long run = 0;
  // For 10 tokens and 50 states the product is 4 * 12 * 52 = 2496, so the floor of 100000 applies;
  // for 3000 tokens it is 4 * 3002 * 52 = 624416.
  const long run_limit = std::max(100000L, 4L * (long)(tokens.size() + 2) * (g.nstates + 2));
  int cmd = PARSER_CMD_BEGIN_PARSE;
  value arg = VALUE_UNIT;
  while (true) {
    // arg is not rooted, so nothing may be allocated between the step that produced it and this
    // call.
    value req = kwel_parse_engine(g.tables, env_root, value_of_int(cmd), arg);
    // The value has been handed over; resetting it keeps an old pointer from being passed along
    // with a later command that carries no value.
    arg = VALUE_UNIT;
    // Moves the environment, the stacks and the trees built so far; the
    // young values the engine has just stored into old stacks survive only
    // through the write barrier.
    if (opts.stress) kwel_minor_collection();
    switch (int_of_value(req)) {
    case PARSER_REQ_NEED_TOKEN:
      // No end token is made up here: a grammar that needs one must find it written in the
      // sentence.
      if (next >= (int)tokens.size()) {
        res.failed_at = next;
        res.failure = "the sentence ends where the parser needs another token";
        return res;
      }
      // Set before the token is supplied, so that the engine can take them as the positions of
      // this token. Both are integers, so a plain assignment does.
      block_field(env_root, PARSER_ENV_TOKEN_START) = value_of_int(next);
      block_field(env_root, PARSER_ENV_TOKEN_END) = value_of_int(next + 1);
      arg = make_token(g, tokens[next]);
      next++;
      run = 0;
      res.tokens_read = next;
      cmd = PARSER_CMD_TOKEN_SUPPLIED;
      break;
    case PARSER_REQ_RAISE_PARSE_ERROR:
      // next was advanced when the token was supplied, so the last token read is at next - 1.
      res.failed_at = next - 1;
      res.failure = "syntax error at " + engine_describe_token(g, tokens, next - 1);
      return res;
    case PARSER_REQ_GROW_STACKS_FOR_SHIFT:
    case PARSER_REQ_GROW_STACKS_FOR_REDUCE:
      grow_stacks();
      res.grow_requests++;
      if (int_of_value(req) == PARSER_REQ_GROW_STACKS_FOR_REDUCE) res.grow_for_reduce++;
      // The engine stopped in the middle of a shift or a reduction, and the command must name the
      // same one for it to resume at the right place.
      cmd = int_of_value(req) == PARSER_REQ_GROW_STACKS_FOR_SHIFT
                ? PARSER_CMD_STACKS_GROWN_AFTER_SHIFT
                : PARSER_CMD_STACKS_GROWN_AFTER_REDUCE;
      break;
    case PARSER_REQ_RUN_ACTION: {
      res.actions++;
      // run goes back to 0 with each token, so only an unbroken series of reductions can reach the
      // limit. It turns tables that would loop for ever into an ordinary failure.
      if (++run > run_limit) {
        res.failed_at = next - 1;
        res.failure = "the tables reduce without end";
        return res;
      }
      intptr_t rule = int_of_value(block_field(env_root, PARSER_ENV_REDUCE_RULE));
      // Goto column 0 belongs to the entry rules. Reaching one means that the whole sentence form
      // has been recognised, so the parse ends here without returning to the engine.
      if (rule > 0 && rule < g.nrules && g.lhs[rule] == 0) {
        // An entry rule: its action delivers the entry symbol's value.
        intptr_t asp = int_of_value(block_field(env_root, PARSER_ENV_ACTION_SP));
        result_root = block_field(block_field(env_root, PARSER_ENV_VALUE_STACK), asp);
        value start = block_field(block_field(env_root, PARSER_ENV_START_POS_STACK), asp);
        value end = block_field(block_field(env_root, PARSER_ENV_END_POS_STACK), asp);
        intptr_t state =
            int_of_value(block_field(block_field(env_root, PARSER_ENV_STATE_STACK), asp));
        int sym = state >= 0 && state < g.nstates ? g.state_symbol[state] : ENGINE_NO_SYMBOL;
        res.accepted = true;
        // The end position of the entry symbol is the number of tokens up to its end. It can be
        // smaller than tokens_read when the engine has read a token of lookahead.
        res.tokens_used = (int)int_of_value(end);
        if (opts.build_tree) print_value(g, tokens, sym, result_root, start, end, opts, &res.tree);
        result_root = 0;
        return res;
      }
      // The node, or unit without a tree, goes back as arg with the next command and becomes the
      // value of the reduced symbol.
      arg = run_action(g, opts);
      cmd = PARSER_CMD_ACTION_DONE;
      break;
    }
    case PARSER_REQ_CALL_ERROR_FUNCTION:
      // Records the index of the last token read and lets the engine go on; a parse can therefore
      // be accepted and still have entries in errors.
      res.errors.push_back(next - 1);
      cmd = PARSER_CMD_ERROR_REPORTED;
      break;
    default:
      res.failure = "the engine returned an unknown request";
      return res;
    }
  }
}

engine_result engine_parse_line(const engine_grammar &g, const std::string &line,
                                const engine_options &opts)
{
  std::vector<engine_input_token> tokens;
  std::string error;
  // A sentence that cannot be read is reported in failure, like a parse that fails, so callers
  // have one place to look.
  if (!engine_read_sentence(g, line, &tokens, &error)) {
    engine_result res;
    res.failure = error;
    return res;
  }
  return engine_parse(g, tokens, opts);
}
