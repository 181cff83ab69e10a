// output.cpp: table packing and the generated module.
//
// Reads the action lists and default reductions (make_parser), the gotos
// (lalr), the grammar model and the reader's temporary files and input
// position. Writes, in order: the header, the stored %{ %} text, the token
// translation arrays, the rule tables, the default reductions, the packed
// action and goto tables, the token names, the action array (the action
// file), the tables record, the entry functions (the entry file) and the
// trailing text. outline counts every line written to the module so that
// directives naming the module name the right line.
#include "automaton.h"

#include <emmintrin.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const char line_format[] = "# %d \"%s\"\n";

// ---------------------------------------------------------------------------
// Module writer: every phase writes the module through these, which count
// the newlines they write, so that a directive naming the module can name
// its own lines.

int outline;

void module_putc(int c)
{
  if (c == '\n') outline++;
  putc(c, code_file);
}

void module_write(const char *s, size_t n)
{
  for (const char *p = s, *end = s + n; (p = (const char *)memchr(p, '\n', (size_t)(end - p))); ++p)
    outline++;
  fwrite(s, 1, n, code_file);
}

void module_puts(const char *s) { module_write(s, strlen(s)); }

void module_printf(const char *format, ...)
{
  char small[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  if ((size_t)n < sizeof small) {
    module_write(small, (size_t)n);
    return;
  }
  char *big = (char *)allocate((unsigned)n + 1);
  va_start(ap, format);
  vsnprintf(big, (size_t)n + 1, format, ap);
  va_end(ap);
  module_write(big, (size_t)n);
  free(big);
}

static int has_tag(symbol_no i) { return symbol_tag[i] != 0 && symbol_tag[i][0] != '\0'; }

// ---------------------------------------------------------------------------
// 16-bit tables: each value two bytes, low first, each byte written as a
// backslash and three decimal digits; one value on the opening line, then
// eight per line, lines continued by a backslash-newline.

// The escapes of the 256 byte values, "\\ddd" each.
static char byte_escape[256][4];

static void init_byte_escapes(void)
{
  if (byte_escape[0][0]) return;
  for (int n = 0; n < 256; n++) {
    byte_escape[n][0] = '\\';
    byte_escape[n][1] = (char)('0' + n / 100);
    byte_escape[n][2] = (char)('0' + (n / 10) % 10);
    byte_escape[n][3] = (char)('0' + n % 10);
  }
}

// The text of a table is gathered in a buffer and handed to module_write a
// buffer at a time: one stream call per value costs more than the values.
#define TABLE_BUFFER 8192

struct short_table {
  int column; // values on the current line
  int fill;   // bytes in text
  char text[TABLE_BUFFER];
};

static void table_flush(short_table *t)
{
  module_write(t->text, (size_t)t->fill);
  t->fill = 0;
}

// Appends one value: two escapes, low byte first.
static inline void table_short(short_table *t, int v)
{
  char *p = t->text + t->fill;
  memcpy(p, byte_escape[v & 0xFF], 4);
  memcpy(p + 4, byte_escape[(v >> 8) & 0xFF], 4);
  t->fill += 8;
}

static void table_begin(short_table *t, const char *name, int first)
{
  init_byte_escapes();
  module_printf("let %s = \"", name);
  t->fill = 0;
  table_short(t, first);
  t->column = 8;
}

static inline void table_value(short_table *t, int v)
{
  if (t->fill > TABLE_BUFFER - 10) table_flush(t);
  if (t->column >= 8) {
    t->text[t->fill++] = '\\';
    t->text[t->fill++] = '\n';
    t->column = 1;
  } else {
    t->column++;
  }
  table_short(t, v);
}

static void table_end(short_table *t)
{
  table_flush(t);
  module_puts("\"\n\n");
}

// ---------------------------------------------------------------------------
// Copied text

// Copies the rest of stream in to the module, a buffer at a time; returns
// the last byte copied, or EOF if there was none.
static int copy_rest(FILE *in)
{
  char buf[8192];
  int last = EOF;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
    module_write(buf, n);
    last = (unsigned char)buf[n - 1];
  }
  return last;
}

static void output_stored_text(void)
{
  if (text_file) fclose(text_file);
  text_file = fopen(text_file_name, "r");
  if (!text_file) open_error(text_file_name);
  if (copy_rest(text_file) == EOF) return;
  // The directive names the line after itself.
  module_printf(line_format, outline + 2, code_file_name);
}

// Copies a temporary file, completing each "# 0" at a line start into a
// directive that names the module and the line after the directive. The
// text between completions is written a span at a time.
static void copy_file(FILE **file, const char *file_name)
{
  if (*file) fclose(*file);
  *file = fopen(file_name, "r");
  if (!*file) open_error(file_name);
  FILE *in = *file;
  int state = 1; // 1 at a line start, 2 after "#", 3 after "# ", 0 elsewhere
  int last = '\n';
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
    const char *p = buf, *end = buf + n, *span = buf;
    while (p < end) {
      if (state == 0) {
        // Nothing but a newline changes the state from here.
        p = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (!p) break;
        ++p;
        state = 1;
        continue;
      }
      char c = *p;
      if (state == 3 && c == '0') {
        module_write(span, (size_t)(p - span));
        module_printf("%d \"%s", outline + 2, code_file_name);
        module_putc('"');
        span = ++p;
        state = 0;
        continue;
      }
      if (c == '\n')
        state = 1;
      else if (c == '#' && state == 1)
        state = 2;
      else if (c == ' ' && state == 2)
        state = 3;
      else
        state = 0;
      ++p;
    }
    module_write(span, (size_t)(end - span));
    // span reaches the end only after a completion, which ends in '"'.
    last = span < end ? (unsigned char)end[-1] : '"';
  }
  if (last != '\n') module_putc('\n');
}

static void output_trailing_text(void)
{
  if (line == 0) return; // the rules section ended at the end of input
  module_puts(";;\n");
  FILE *in = input_file;
  int last;
  int c = (unsigned char)*cptr;
  if (c == '\n') {
    c = getc(in);
    if (c == EOF) return;
    module_printf(line_format, lineno + 1, input_file_name);
    module_putc(c);
    last = c;
  } else {
    module_printf(line_format, lineno, input_file_name);
    while (*cptr && *cptr != '\n') module_putc(*cptr++);
    module_putc('\n');
    last = '\n';
  }
  int rest = copy_rest(in);
  if (rest != EOF) last = rest;
  if (last != '\n') module_putc('\n');
  module_printf(line_format, outline + 2, code_file_name);
}

// ---------------------------------------------------------------------------
// Token translation and names

static void output_transl(void)
{
  module_puts("let yytransl_const = [|\n");
  for (int i = 0; i < ntokens; i++)
    if (symbol_true_token[i] && !has_tag(i))
      module_printf("  %3d (* %s *);\n", symbol_value[i], symbol_name[i]);
  module_puts("    0|]\n\n");
  module_puts("let yytransl_block = [|\n");
  for (int i = 0; i < ntokens; i++)
    if (symbol_true_token[i] && has_tag(i))
      module_printf("  %3d (* %s *);\n", symbol_value[i], symbol_name[i]);
  module_puts("    0|]\n\n");
}

static void output_debug(void)
{
  module_puts("let yynames_const = \"\\\n");
  for (int i = 0; i < ntokens; i++)
    if (symbol_true_token[i] && !has_tag(i)) module_printf("  %s\\000\\\n", symbol_name[i]);
  module_puts("  \"\n\n");
  module_puts("let yynames_block = \"\\\n");
  for (int i = 0; i < ntokens; i++)
    if (symbol_true_token[i] && has_tag(i)) module_printf("  %s\\000\\\n", symbol_name[i]);
  module_puts("  \"\n\n");
}

static void output_rule_data(void)
{
  short_table t;
  table_begin(&t, "yylhs", symbol_value[start_symbol]);
  for (int i = 3; i < nrules; i++) {
    GEN_ASSERT(rlhs[i] > start_symbol && rlhs[i] < nsyms);
    table_value(&t, symbol_value[rlhs[i]]);
  }
  table_end(&t);
  table_begin(&t, "yylen", 2);
  for (int i = 3; i < nrules; i++) table_value(&t, rrhs[i + 1] - rrhs[i] - 1);
  table_end(&t);
}

static void output_yydefred(void)
{
  short_table t;
  table_begin(&t, "yydefred", defred[0] ? defred[0] - 2 : 0);
  for (int i = 1; i < nstates; i++) table_value(&t, defred[i] ? defred[i] - 2 : 0);
  table_end(&t);
}

// ---------------------------------------------------------------------------
// Packing by row displacement.
//
// There is one row ("vector") per state for its shifts (vector s), one per
// state for its explicit reductions (nstates + s) and one per goto column
// (2 * nstates + c). A row is a list of (key, value): key = token number
// and value = target state (shifts) or rule - 2 (reductions); key = source
// state and value = target state (goto columns). Each non-empty row gets a
// base b != 0, the rows' bases being pairwise distinct except for
// identical state rows, which share one; entry (key, value) then sits in
// cell b + key: table[b + key] = value, check[b + key] = key. Free cells
// hold table 0 and check -1. The bases are written as yysindex, yyrindex
// and yygindex (0 for an empty row), and cells 0 .. high as yytable and
// yycheck.

static int nvectors;
static int nentries;
static short **froms;
static short **tos;
static short *tally;
static short *width;
static int *order;
static int *base;
static int *pos;
static short *table;
static short *check;
static int maxtable;
static int lowzero;
static int high;

// Bases already given to a row, indexed by base + BASE_OFFSET.
#define BASE_OFFSET 32768
#define BASE_RANGE (BASE_OFFSET + MAX_TABLE + BASE_OFFSET + 1)
static unsigned char *base_used;

static void save_row(int vector, int count, const short *keys, const short *values)
{
  GEN_ASSERT(vector >= 0 && vector < 2 * nstates && count > 0);
  short *f = (short *)allocate((unsigned)(count * sizeof(short)));
  short *t = (short *)allocate((unsigned)(count * sizeof(short)));
  int min = keys[0], max = keys[0];
  for (int k = 0; k < count; k++) {
    f[k] = keys[k];
    t[k] = values[k];
    if (keys[k] < min) min = keys[k];
    if (keys[k] > max) max = keys[k];
  }
  froms[vector] = f;
  tos[vector] = t;
  tally[vector] = (short)count;
  width[vector] = (short)(max - min + 1);
}

static void token_actions(void)
{
  short *keys = (short *)allocate((unsigned)((ntokens + 1) * sizeof(short)));
  short *values = (short *)allocate((unsigned)((ntokens + 1) * sizeof(short)));
  short *rkeys = (short *)allocate((unsigned)((ntokens + 1) * sizeof(short)));
  short *rvalues = (short *)allocate((unsigned)((ntokens + 1) * sizeof(short)));
  for (int i = 0; i < nstates; i++) {
    int nshift = 0, nreduce = 0;
    if (state_without_conflicts(i)) {
      // The same rows, in the same symbol order, without the list.
      shifts *sp = shift_table[i];
      int ns = state_token_shifts(i);
      for (int k = 0; k < ns; k++) {
        keys[nshift] = symbol_value[accessing_symbol[sp->shift[k]]];
        values[nshift++] = sp->shift[k];
      }
      int m = lookaheads[i];
      if (lookaheads[i + 1] > m && LAruleno[m] != defred[i]) {
        const bitword *rowp = LA + (size_t)m * tokensetsize;
        for (int w = 0; w < tokensetsize; w++)
          for (bitword word = rowp[w]; word; word &= word - 1) {
            int symbol = w * BITS_PER_WORD + __builtin_ctz(word);
            rkeys[nreduce] = symbol_value[symbol];
            rvalues[nreduce++] = (short)(LAruleno[m] - 2);
          }
      }
      if (nshift) save_row(i, nshift, keys, values);
      if (nreduce) save_row(nstates + i, nreduce, rkeys, rvalues);
      continue;
    }
    for (parse_action *p = state_actions(i); p; p = p->next) {
      if (p->suppressed != SUPPRESS_NONE) continue;
      GEN_ASSERT(p->symbol >= 0 && p->symbol < ntokens);
      GEN_ASSERT(nshift < ntokens + 1 && nreduce < ntokens + 1);
      if (p->action_code == ACTION_SHIFT) {
        GEN_ASSERT(p->number >= 0 && p->number < nstates);
        keys[nshift] = symbol_value[p->symbol];
        values[nshift++] = p->number;
      } else if (p->number != defred[i]) {
        GEN_ASSERT(p->number >= 2 && p->number < nrules);
        rkeys[nreduce] = symbol_value[p->symbol];
        rvalues[nreduce++] = (short)(p->number - 2);
      }
    }
    if (nshift) save_row(i, nshift, keys, values);
    if (nreduce) save_row(nstates + i, nreduce, rkeys, rvalues);
  }
  free(keys);
  free(values);
  free(rkeys);
  free(rvalues);
}

// The target most gotos of symbol lead to, the lowest state on ties.
static state_no default_goto(symbol_no symbol, int *state_count)
{
  GEN_ASSERT(symbol > start_symbol && symbol < nsyms);
  int m = goto_map[symbol];
  int n = goto_map[symbol + 1];
  if (m == n) return 0;
  for (int i = m; i < n; i++) {
    GEN_ASSERT(to_state[i] >= 0 && to_state[i] < nstates);
    state_count[to_state[i]]++;
  }
  state_no default_state = 0;
  int max = 0;
  for (int i = m; i < n; i++) {
    state_no s = to_state[i];
    if (state_count[s] > max || (state_count[s] == max && s < default_state)) {
      max = state_count[s];
      default_state = s;
    }
  }
  for (int i = m; i < n; i++) state_count[to_state[i]] = 0;
  return default_state;
}

static void save_column(symbol_no symbol, state_no default_state)
{
  int m = goto_map[symbol];
  int n = goto_map[symbol + 1];
  int count = 0;
  for (int i = m; i < n; i++)
    if (to_state[i] != default_state) count++;
  if (count == 0) return;
  int symno = symbol_value[symbol] + 2 * nstates;
  GEN_ASSERT(symno >= 2 * nstates && symno < nvectors);
  short *sp1 = (short *)allocate((unsigned)(count * sizeof(short)));
  short *sp2 = (short *)allocate((unsigned)(count * sizeof(short)));
  froms[symno] = sp1;
  tos[symno] = sp2;
  int k = 0;
  for (int i = m; i < n; i++)
    if (to_state[i] != default_state) {
      sp1[k] = from_state[i];
      sp2[k++] = to_state[i];
    }
  tally[symno] = (short)count;
  width[symno] = (short)(sp1[count - 1] - sp1[0] + 1);
}

static void goto_actions(void)
{
  int *state_count = (int *)allocate((unsigned)((nstates + 1) * sizeof(int)));
  short_table t;
  state_no k = default_goto((symbol_no)(start_symbol + 1), state_count);
  table_begin(&t, "yydgoto", k);
  save_column(start_symbol + 1, k);
  for (symbol_no i = (symbol_no)(start_symbol + 2); i < nsyms; i++) {
    k = default_goto(i, state_count);
    table_value(&t, k);
    save_column(i, k);
  }
  table_end(&t);
  free(state_count);
}

// Wider rows first, then rows with more entries; equal rows keep vector order.
static int compare_rows(const void *a, const void *b)
{
  int i = *(const int *)a, j = *(const int *)b;
  if (width[i] != width[j]) return width[i] > width[j] ? -1 : 1;
  if (tally[i] != tally[j]) return tally[i] > tally[j] ? -1 : 1;
  return i < j ? -1 : (i > j ? 1 : 0);
}

static void sort_actions(void)
{
  order = (int *)allocate((unsigned)((nvectors + 1) * sizeof(int)));
  nentries = 0;
  for (int i = 0; i < nvectors; i++)
    if (tally[i] > 0) order[nentries++] = i;
  qsort(order, (size_t)nentries, sizeof(int), compare_rows);
}

// Identical state rows share a base. Rows of equal width and tally are
// contiguous in order, and identical rows within them all carry the base of
// the first of them, so looking the row up by content finds the base the
// nearest-first search would: a hash table over the state rows placed so
// far, keyed by content.
static int *row_hash_head; // [row_hash_size] vector + 1, 0 for none
static int *row_hash_next; // [nvectors]
static int row_hash_size;

static unsigned row_hash(int v)
{
  unsigned h = (unsigned)tally[v] * 31u + (unsigned)width[v];
  for (int k = 0; k < tally[v]; k++) {
    h = h * 1000003u + (unsigned short)froms[v][k];
    h = h * 1000003u + (unsigned short)tos[v][k];
  }
  return h;
}

static int same_row(int i, int j)
{
  if (tally[i] != tally[j] || width[i] != width[j]) return 0;
  return memcmp(froms[i], froms[j], (size_t)tally[i] * sizeof(short)) == 0 &&
         memcmp(tos[i], tos[j], (size_t)tally[i] * sizeof(short)) == 0;
}

static int matching_vector(int vector)
{
  int i = order[vector];
  if (i >= 2 * nstates) return -1;
  unsigned h = row_hash(i) % (unsigned)row_hash_size;
  for (int j = row_hash_head[h]; j; j = row_hash_next[j - 1])
    if (same_row(i, j - 1)) return j - 1;
  return -1;
}

static void remember_row(int vector)
{
  int i = order[vector];
  if (i >= 2 * nstates) return;
  unsigned h = row_hash(i) % (unsigned)row_hash_size;
  row_hash_next[i] = row_hash_head[h];
  row_hash_head[h] = i + 1;
}

// Rows with the same keys (same cells relative to the base) meet the same
// taken cells: every base up to the one given to the last such row was
// refused for it, and stays refused (cells and bases are only ever taken,
// and a refused base never ran past the table limit, the row having been
// placed beyond it). So a row's search starts after that base. A hash
// table over the keys of the rows placed so far gives it.
static int *keys_hash_head; // [row_hash_size] vector + 1, 0 for none
static int *keys_hash_next; // [nvectors]
static int *keys_last_base; // [nvectors] for the first row of each key set

static unsigned keys_hash(int v)
{
  unsigned h = (unsigned)tally[v];
  for (int k = 0; k < tally[v]; k++) h = h * 1000003u + (unsigned short)froms[v][k];
  return h;
}

static int same_keys(int i, int j)
{
  return tally[i] == tally[j] && memcmp(froms[i], froms[j], (size_t)tally[i] * sizeof(short)) == 0;
}

// The first row placed with the keys of row i, or -1.
static int keys_lookup(int i, unsigned h)
{
  for (int j = keys_hash_head[h]; j; j = keys_hash_next[j - 1])
    if (same_keys(i, j - 1)) return j - 1;
  return -1;
}

static void grow_table(int loc)
{
  // Doubling: copying the arrays at every step of a few hundred cells
  // cost more than the cells on large tables.
  int newmax = 2 * maxtable;
  while (newmax <= loc) newmax *= 2;
  short *t = (short *)allocate((unsigned)(newmax * sizeof(short)));
  short *c = (short *)allocate((unsigned)(newmax * sizeof(short)));
  memcpy(t, table, (size_t)maxtable * sizeof(short));
  memcpy(c, check, (size_t)maxtable * sizeof(short));
  for (int i = maxtable; i < newmax; i++) c[i] = -1;
  free(table);
  free(check);
  table = t;
  check = c;
  maxtable = newmax;
}

// Smallest free cell >= i and smallest unused base >= j, by path-halving
// successor links: cells and bases are only ever taken, never released.
// A link holds its successor + 1, and 0 for an entry that is its own (a
// free one), so that the zeroed arrays need no initialising pass: on a
// small grammar that pass and its page faults cost more than the packing.
static int *cell_next; // [MAX_TABLE + 1]; MAX_TABLE stands for "beyond"
static int *base_next; // [BASE_RANGE + 1], indexed by base + BASE_OFFSET

static int find_next(int *next, int i)
{
  while (next[i]) {
    int n = next[i] - 1;
    int nn = next[n] ? next[n] - 1 : n;
    next[i] = nn + 1;
    i = nn;
  }
  return i;
}

static int free_cell_from(int i)
{
  if (i >= MAX_TABLE) return i;
  return find_next(cell_next, i);
}

// The same taken cells as a bitmap, bit i % 8 of byte i / 8 for cell i, so
// that one pass over a row's keys tests 128 consecutive bases at once: the
// bits of cells pos .. pos + 127 are two unaligned 16-byte loads and two
// shifts (SSE2, which every build targets). The bitmap has room for the
// loads past the last cell.
static unsigned char *taken_bits; // [TAKEN_BYTES]
#define TAKEN_BYTES (MAX_TABLE / 8 + 64)

// Bits pos .. pos + 127 of the bitmap: bit d for cell pos + d. Each 64-bit
// lane of the load at byte pos / 8 shifted down by pos % 8 misses its top
// pos % 8 bits, which the load one byte further supplies.
static inline __m128i taken_from(int pos)
{
  const unsigned char *p = taken_bits + (pos >> 3);
  int b = pos & 7;
  __m128i x = _mm_loadu_si128((const __m128i *)p);
  __m128i y = _mm_loadu_si128((const __m128i *)(p + 1));
  return _mm_or_si128(_mm_srl_epi64(x, _mm_cvtsi32_si128(b)),
                      _mm_sll_epi64(y, _mm_cvtsi32_si128(8 - b)));
}

static inline int all_set(__m128i v)
{
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(-1))) == 0xFFFF;
}

static void take_cell(int i)
{
  if (i < MAX_TABLE) {
    cell_next[i] = i + 2; // successor i + 1
    taken_bits[i >> 3] |= (unsigned char)(1 << (i & 7));
  }
}

static int cell_taken(int i) { return i < MAX_TABLE && cell_next[i] != 0; }

// Puts a row's entries at base j and takes the base.
static int place_vector(int j, const short *from, const short *to, int t)
{
  // The row takes cells no other row has, and a base no other row has:
  // only identical rows share a base, through matching_vector.
  GEN_ASSERT(j != 0 && j + BASE_OFFSET >= 0 && j + BASE_OFFSET <= BASE_RANGE);
  GEN_ASSERT(!base_used[j + BASE_OFFSET]);
  for (int k = 0; k < t; k++) {
    int loc = j + from[k];
    if (loc >= maxtable) grow_table(loc);
    // A free cell, or this row's own for a repeated key ($end and a token
    // named EOF both have number 0).
    GEN_ASSERT(loc >= 0 && (cell_taken(loc) ? check[loc] == from[k] : check[loc] == -1));
    table[loc] = to[k];
    check[loc] = from[k];
    take_cell(loc);
    if (loc > high) high = loc;
  }
  base_used[j + BASE_OFFSET] = 1;
  base_next[j + BASE_OFFSET] = j + BASE_OFFSET + 2; // successor base j + 1
  while (lowzero < maxtable && check[lowzero] != -1) ++lowzero;
  return j;
}

// Finds the first base j from lowzero - (smallest key) upward with j != 0,
// every cell j + key free and j given to no earlier row, exactly as testing
// each j in turn, keys in row order, would (including where a cell index
// above the table limit stops the run). While every cell of j stays below
// the limit nothing can stop the run, so a taken cell for any key, or a
// taken base, lets the search jump to the next j that could pass; near the
// limit each j is tested in turn.
static int pack_vector(int vector)
{
  int i = order[vector];
  int t = tally[i];
  const short *from = froms[i];
  const short *to = tos[i];
  int min = from[0], max = from[0];
  for (int k = 1; k < t; k++) {
    if (from[k] < min) min = from[k];
    if (from[k] > max) max = from[k];
  }
  int last_bad = 0;
  int j = lowzero - min;
  unsigned h = keys_hash(i) % (unsigned)row_hash_size;
  int same = keys_lookup(i, h);
  if (same < 0) {
    keys_hash_next[i] = keys_hash_head[h];
    keys_hash_head[h] = i + 1;
    same = i;
  } else if (keys_last_base[same] + 1 > j) {
    j = keys_last_base[same] + 1;
  }
  int *last_base = &keys_last_base[same];
  // While a whole window of 128 bases keeps every cell below the limit,
  // the window's bases that have a taken cell for some key are found
  // together; the first other one that is not 0 and not given to a row is
  // the base.
  while (j + max + 127 <= MAX_TABLE - 1) {
    __m128i bad = taken_from(j + from[last_bad]);
    for (int k = 0; k < t && !all_set(bad); k++) {
      __m128i b = taken_from(j + from[k]);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_andnot_si128(bad, b), _mm_setzero_si128())) !=
          0xFFFF)
        last_bad = k;
      bad = _mm_or_si128(bad, b);
    }
    uint32_t words[4];
    _mm_storeu_si128((__m128i *)words, bad);
    for (int w = 0; w < 4; w++)
      for (uint32_t clear = ~words[w]; clear; clear &= clear - 1) {
        int cand = j + 32 * w + __builtin_ctz(clear);
        if (cand != 0 && !base_used[cand + BASE_OFFSET])
          return *last_base = place_vector(cand, from, to, t);
      }
    j += 128;
  }
  for (;;) {
    if (j == 0) {
      ++j;
      continue;
    }
    if (j + max <= MAX_TABLE - 1) {
      int bad = -1;
      if (cell_taken(j + from[last_bad])) {
        bad = last_bad;
      } else {
        for (int k = 0; k < t; k++)
          if (cell_taken(j + from[k])) {
            bad = k;
            break;
          }
      }
      if (bad >= 0) {
        int nj = free_cell_from(j + from[bad]) - from[bad];
        GEN_ASSERT(nj > j); // the taken cell is passed: the search moves on
        last_bad = bad;
        j = nj + max <= MAX_TABLE - 1 ? nj : j + 1;
        continue;
      }
      if (base_used[j + BASE_OFFSET]) {
        int nb = find_next(base_next, j + BASE_OFFSET) - BASE_OFFSET;
        GEN_ASSERT(nb > j);
        j = nb + max <= MAX_TABLE - 1 ? nb : j + 1;
        continue;
      }
    } else {
      int ok = 1;
      for (int k = 0; ok && k < t; k++) {
        int loc = j + from[k];
        if (loc > MAX_TABLE - 1) fatal("maximum table size exceeded");
        if (cell_taken(loc)) ok = 0;
      }
      if (!ok || base_used[j + BASE_OFFSET]) {
        ++j;
        continue;
      }
    }
    return *last_base = place_vector(j, from, to, t);
  }
}

static void pack_table(void)
{
  base = (int *)allocate((unsigned)((nvectors + 1) * sizeof(int)));
  pos = (int *)allocate((unsigned)((nentries + 1) * sizeof(int)));
  maxtable = 1000;
  table = (short *)allocate((unsigned)(maxtable * sizeof(short)));
  check = (short *)allocate((unsigned)(maxtable * sizeof(short)));
  for (int i = 0; i < maxtable; i++) check[i] = -1;
  lowzero = 0;
  high = 0;
  base_used = (unsigned char *)allocate(BASE_RANGE + 1);
  cell_next = (int *)allocate((unsigned)((MAX_TABLE + 1) * sizeof(int)));
  taken_bits = (unsigned char *)allocate(TAKEN_BYTES);
  base_next = (int *)allocate((unsigned)((BASE_RANGE + 1) * sizeof(int)));
  row_hash_size = 2 * nentries + 1;
  row_hash_head = (int *)allocate((unsigned)(row_hash_size * sizeof(int)));
  row_hash_next = (int *)allocate((unsigned)((nvectors + 1) * sizeof(int)));
  keys_hash_head = (int *)allocate((unsigned)(row_hash_size * sizeof(int)));
  keys_hash_next = (int *)allocate((unsigned)((nvectors + 1) * sizeof(int)));
  keys_last_base = (int *)allocate((unsigned)((nvectors + 1) * sizeof(int)));
  for (int i = 0; i < nentries; i++) {
    int state = matching_vector(i);
    int place = state < 0 ? pack_vector(i) : base[state];
    if (state < 0) remember_row(i);
    pos[i] = place;
    base[order[i]] = place;
  }
  free(base_used);
  free(cell_next);
  free(base_next);
  free(taken_bits);
  cell_next = base_next = 0;
  taken_bits = 0;
  free(row_hash_head);
  free(row_hash_next);
  base_used = 0;
  row_hash_head = row_hash_next = 0;
  free(keys_hash_head);
  free(keys_hash_next);
  free(keys_last_base);
  keys_hash_head = keys_hash_next = keys_last_base = 0;
}

static void output_base(void)
{
  short_table t;
  table_begin(&t, "yysindex", base[0]);
  for (int i = 1; i < nstates; i++) table_value(&t, base[i]);
  table_end(&t);
  table_begin(&t, "yyrindex", base[nstates]);
  for (int i = nstates + 1; i < 2 * nstates; i++) table_value(&t, base[i]);
  table_end(&t);
  table_begin(&t, "yygindex", base[2 * nstates]);
  for (int i = 2 * nstates + 1; i < nvectors - 1; i++) table_value(&t, base[i]);
  table_end(&t);
}

static void output_table(void)
{
  module_printf("let yytablesize = %d\n", high);
  short_table t;
  table_begin(&t, "yytable", table[0]);
  for (int i = 1; i <= high; i++) table_value(&t, table[i]);
  table_end(&t);
  table_begin(&t, "yycheck", check[0]);
  for (int i = 1; i <= high; i++) table_value(&t, check[i]);
  table_end(&t);
}

static void free_vectors(void)
{
  for (int i = 0; i < nvectors; i++) {
    free(froms[i]);
    free(tos[i]);
  }
  free(froms);
  free(tos);
  free(tally);
  free(width);
  free(order);
  free(base);
  free(pos);
  free(table);
  free(check);
  froms = tos = 0;
  tally = width = 0;
  order = base = pos = 0;
  table = check = 0;
}

static void output_actions(void)
{
  nvectors = 2 * nstates + nvars;
  froms = (short **)allocate((unsigned)(nvectors * sizeof(short *)));
  tos = (short **)allocate((unsigned)(nvectors * sizeof(short *)));
  tally = (short *)allocate((unsigned)(nvectors * sizeof(short)));
  width = (short *)allocate((unsigned)(nvectors * sizeof(short)));
  token_actions();
  goto_actions();
  sort_actions();
  pack_table();
  output_base();
  output_table();
  free_vectors();
}

// ---------------------------------------------------------------------------

// Releases the LR(0) lists: nothing after the report reads them.
static void free_automaton(void)
{
  for (core *p = first_state; p;) {
    core *next = p->next;
    free(p);
    p = next;
  }
  for (shifts *p = first_shift; p;) {
    shifts *next = p->next;
    free(p);
    p = next;
  }
  for (reductions *p = first_reduction; p;) {
    reductions *next = p->next;
    free(p);
    p = next;
  }
  first_state = last_state = 0;
  first_shift = last_shift = 0;
  first_reduction = last_reduction = 0;
  free(state_table);
  free(shift_table);
  free(reduction_table);
  state_table = 0;
  shift_table = 0;
  reduction_table = 0;
}

void output(void)
{
  write_section(header_text);
  output_stored_text();
  output_transl();
  output_rule_data();
  output_yydefred();
  output_actions();
  free_automaton();
  free_parser();
  output_debug();
  write_section(action_array_start);
  copy_file(&action_file, action_file_name);
  module_puts("|]\n");
  write_section(tables_record);
  copy_file(&entry_file, entry_file_name);
  output_trailing_text();
}
