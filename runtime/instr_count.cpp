/* instr_count.cpp: instruction counts and the instruction trace of the
   instrumented build (cmake -DKWEL_COUNT_INSTR=ON); nothing in other builds.
   The interpreter calls kwel_count_instr with the address of every
   instruction word it dispatches and kwel_count_entry with the code address
   that a call enters. At exit, when KWEL_INSTR_COUNT names a file ("-":
   standard error), the counts are written there: the total, the count of
   each instruction, and the count of each function, a function being the
   code from one entered address up to the next one; functions are named by
   the first debug event (DBUG section) inside them where the executable
   has one, and the most frequent pairs of adjacent instructions (the first
   not a jump, call or return; a pair's count is the smaller of the two
   counts), the candidates for fusing. KWEL_INSTR_TRACE (a file, or "-")
   writes one line per executed instruction: its code offset and name. A fused pair counts as its
   two instructions. Owns the counters below, allocated from the system and never freed. */
#ifdef KWEL_COUNT_INSTR

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backtrace.h"
#include "instructions.h"
#include "interp.h"

static const char *const instr_names[] = {
#define X_NAME(name, number, operands) #name,
    KWEL_INSTRUCTIONS(X_NAME)
#undef X_NAME
};

static uint64_t *word_counts;  /* per code word */
static unsigned char *entered; /* per code word: a call entered it */
static uint64_t outside_count; /* instructions outside the CODE section */
static word_count_t counted_words;
static FILE *trace_file;
static int initialised;

static FILE *open_output(const char *spec)
{
  if (spec == nullptr || *spec == 0) return nullptr;
  if (strcmp(spec, "-") == 0) return stderr;
  FILE *f = fopen(spec, "w");
  if (f == nullptr) fprintf(stderr, "kwel: cannot open %s for the instruction counts\n", spec);
  return f;
}

/* The instruction number of a threaded word, or -1. */
static int instr_of_word(code_word_t word)
{
  for (int i = 0; i < KWEL_INSTRUCTION_COUNT; i++)
    if ((uintptr_t)(uint32_t)word == (uintptr_t)kwel_instr_table[i] - (uintptr_t)kwel_instr_base)
      return i;
  return kwel_handler_variant_of(word);
}

static int operand_words(int instr, word_count_t i);

/* For a word holding a fused pair's handler, the distance in words from it
   to the pair's second instruction; else 0. */
static int fused_second(code_word_t word)
{
  static const int firsts[] = {
#define X_FIRST(name, first, second) KWEL_I_##first,
      KWEL_FUSED_INSTRUCTIONS(X_FIRST)
#undef X_FIRST
  };
  for (int i = 0; i < KWEL_FUSED_COUNT; i++)
    if ((uintptr_t)(uint32_t)word == (uintptr_t)kwel_fused_table[i] - (uintptr_t)kwel_instr_base)
      return 1 + operand_words(firsts[i], 0);
  return 0;
}

static void report(void);

static void init_counts(void)
{
  initialised = 1;
  counted_words = kwel_code_size / sizeof(code_word_t);
  word_counts = (uint64_t *)calloc(counted_words + 1, sizeof(uint64_t));
  entered = (unsigned char *)calloc(counted_words + 1, 1);
  trace_file = open_output(getenv("KWEL_INSTR_TRACE"));
  if (getenv("KWEL_INSTR_COUNT") != nullptr) atexit(report);
}

static inline int word_index(code_t pc, word_count_t *index)
{
  if (kwel_start_code == nullptr || pc < kwel_start_code) return 0;
  *index = (word_count_t)(pc - kwel_start_code);
  return *index < counted_words;
}

extern "C" void kwel_count_instr(code_t pc)
{
  if (!initialised) init_counts();
  word_count_t i;
  int inside = word_index(pc, &i) && word_counts != nullptr;
  if (inside)
    word_counts[i]++;
  else
    outside_count++;
  if (trace_file != nullptr) {
    int instr = instr_of_word(*pc);
    long ofs = inside ? (long)(i * sizeof(code_word_t)) : -1;
    fprintf(trace_file, "%6ld %s\n", ofs, instr >= 0 ? instr_names[instr] : "?");
    if (int d = fused_second(*pc)) {
      int second = instr_of_word(pc[d]);
      fprintf(trace_file, "%6ld %s\n", ofs < 0 ? ofs : ofs + d * (long)sizeof(code_word_t),
              second >= 0 ? instr_names[second] : "?");
    }
  }
}

extern "C" void kwel_count_entry(code_t pc)
{
  if (!initialised) init_counts();
  word_count_t i;
  if (word_index(pc, &i) && entered != nullptr) entered[i] = 1;
}

struct instr_total {
  uint64_t count;
  int instr;
};

static int by_count(const void *a, const void *b)
{
  uint64_t x = ((const struct instr_total *)a)->count, y = ((const struct instr_total *)b)->count;
  return x < y ? 1 : x > y ? -1 : 0;
}

static int operand_words(int instr, word_count_t i)
{
  static const int operands[] = {
#define X_OPERANDS(name, number, ops) ops,
      KWEL_INSTRUCTIONS(X_OPERANDS)
#undef X_OPERANDS
  };
  if (instr < 0) return 0;
  if (instr == KWEL_I_JUMP_TABLE && i + 1 < counted_words) {
    uint32_t sizes = (uint32_t)kwel_start_code[i + 1];
    return 1 + (int)(sizes & 0xFFFF) + (int)(sizes >> 16);
  }
  if (instr == KWEL_I_MAKE_REC_CLOSURES && i + 1 < counted_words)
    return 2 + (int)(uint32_t)kwel_start_code[i + 1];
  return operands[instr] < 0 ? 0 : operands[instr];
}

static int falls_through(int instr)
{
  switch (instr) {
  case KWEL_I_JUMP:
  case KWEL_I_JUMP_TABLE:
  case KWEL_I_RETURN:
  case KWEL_I_THROW:
  case KWEL_I_HALT:
  case KWEL_I_CALL:
  case KWEL_I_CALL_1:
  case KWEL_I_CALL_2:
  case KWEL_I_CALL_3:
  case KWEL_I_TAIL_CALL:
  case KWEL_I_TAIL_CALL_1:
  case KWEL_I_TAIL_CALL_2:
  case KWEL_I_TAIL_CALL_3:
  case -1:
    return 0;
  default:
    return 1;
  }
}

/* The 30 most frequent adjacent pairs, by instruction names. */
static void report_pairs(FILE *out, const uint64_t *counts, uint64_t total)
{
  const int n = KWEL_INSTRUCTION_COUNT;
  uint64_t *pairs = (uint64_t *)calloc((size_t)n * n, sizeof(uint64_t));
  if (pairs == nullptr) return;
  for (word_count_t i = 0; i < counted_words;) {
    int a = instr_of_word(kwel_start_code[i]);
    word_count_t next = i + 1 + (word_count_t)operand_words(a, i);
    if (next >= counted_words) break;
    if (counts[i] && counts[next] && falls_through(a)) {
      int b = instr_of_word(kwel_start_code[next]);
      if (b >= 0) pairs[a * n + b] += counts[i] < counts[next] ? counts[i] : counts[next];
    }
    i = next;
  }
  fprintf(out, "by adjacent pair:\n");
  for (int k = 0; k < 30; k++) {
    size_t best = 0;
    for (size_t j = 1; j < (size_t)n * n; j++)
      if (pairs[j] > pairs[best]) best = j;
    if (pairs[best] == 0) break;
    char name[64];
    snprintf(name, sizeof name, "%s %s", instr_names[best / n], instr_names[best % n]);
    fprintf(out, "  %-40s %14llu %6.2f%%\n", name, (unsigned long long)pairs[best],
            100.0 * (double)pairs[best] / (double)total);
    pairs[best] = 0;
  }
  free(pairs);
}

static void report(void)
{
  FILE *out = open_output(getenv("KWEL_INSTR_COUNT"));
  if (out == nullptr || word_counts == nullptr) return;
  /* The second instruction of a fused pair ran as often as the first. */
  uint64_t *counts = (uint64_t *)calloc(counted_words + 1, sizeof(uint64_t));
  if (counts == nullptr) return;
  for (word_count_t i = 0; i < counted_words; i++) {
    counts[i] += word_counts[i];
    int d = word_counts[i] ? fused_second(kwel_start_code[i]) : 0;
    if (d && i + d < counted_words) counts[i + d] += word_counts[i];
  }
  struct instr_total per_instr[KWEL_INSTRUCTION_COUNT + 1];
  for (int k = 0; k <= KWEL_INSTRUCTION_COUNT; k++) per_instr[k] = (struct instr_total){0, k};
  uint64_t total = outside_count;
  for (word_count_t i = 0; i < counted_words; i++) {
    if (counts[i] == 0) continue;
    total += counts[i];
    int instr = instr_of_word(kwel_start_code[i]);
    per_instr[instr >= 0 ? instr : KWEL_INSTRUCTION_COUNT].count += counts[i];
  }
  fprintf(out, "instructions executed: %llu\n", (unsigned long long)total);
  if (outside_count)
    fprintf(out, "outside the code section: %llu\n", (unsigned long long)outside_count);
  fprintf(out, "by instruction:\n");
  qsort(per_instr, KWEL_INSTRUCTION_COUNT + 1, sizeof per_instr[0], by_count);
  for (int k = 0; k <= KWEL_INSTRUCTION_COUNT && per_instr[k].count; k++)
    fprintf(out, "  %-24s %14llu %6.2f%%\n",
            per_instr[k].instr < KWEL_INSTRUCTION_COUNT ? instr_names[per_instr[k].instr] : "?",
            (unsigned long long)per_instr[k].count,
            100.0 * (double)per_instr[k].count / (double)total);
  fprintf(out, "by function (code offset of the entry):\n");
  entered[0] = 1;
  for (word_count_t i = 0; i < counted_words;) {
    word_count_t j = i + 1;
    while (j < counted_words && !entered[j]) j++;
    uint64_t sum = 0;
    for (word_count_t k = i; k < j; k++) sum += counts[k];
    if (sum) {
      char where[256];
      if (!kwel_debug_location_between((intptr_t)(i * sizeof(code_word_t)),
                                       (intptr_t)(j * sizeof(code_word_t)), where, sizeof where))
        where[0] = 0;
      fprintf(out, where[0] ? "  %8ld %14llu %6.2f%%  %s\n" : "  %8ld %14llu %6.2f%%%s\n",
              (long)(i * sizeof(code_word_t)), (unsigned long long)sum,
              100.0 * (double)sum / (double)total, where);
    }
    i = j;
  }
  report_pairs(out, counts, total);
  if (out != stderr) fclose(out);
  free(counts);
}

#endif
