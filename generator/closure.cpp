// closure.cpp: the LR(0) closure of a kernel.
//
// first_derives[A] (one bit per rule) holds the rules whose initial items
// belong to the closure of any item with A after the dot; closure() unions
// these sets for a kernel and merges the initial items with the kernel into
// itemset, in increasing item order. The sets live from set_first_derives
// until finalize_closure, both called by the state construction.
#include "automaton.h"

#include <stdlib.h>

item_no *itemset;
item_no *itemsetend;
bitword *ruleset;
bitword *first_derives;

static int rulesetsize; // words of a rule set

bitword *allocate_bitsets(long long rows, long long words)
{
  long long bytes = (rows * words + 1) * (long long)sizeof(bitword);
  if (bytes > 0x7fffffffLL) no_space();
  return (bitword *)allocate((unsigned)bytes);
}

// EFF[A][B]: B can begin A's leftmost derivation (reflexive, transitive).
static bitword *set_EFF(void)
{
  int rowsize = WORDSIZE(nvars);
  bitword *EFF = allocate_bitsets(nvars, rowsize);
  for (int i = start_symbol; i < nsyms; i++) {
    bitword *row = EFF + (size_t)(i - start_symbol) * rowsize;
    for (short *rp = derives[i]; *rp >= 0; rp++) {
      int symbol = ritem[rrhs[*rp]];
      if (ISVAR(symbol)) SETBIT(row, symbol - start_symbol);
    }
  }
  reflexive_transitive_closure(EFF, nvars);
  return EFF;
}

void set_first_derives(void)
{
  rulesetsize = WORDSIZE(nrules);
  int varsetsize = WORDSIZE(nvars);
  first_derives = allocate_bitsets(nvars, rulesetsize);
  bitword *EFF = set_EFF();
  for (int i = start_symbol; i < nsyms; i++) {
    bitword *rrow = first_derives + (size_t)(i - start_symbol) * rulesetsize;
    const bitword *vrow = EFF + (size_t)(i - start_symbol) * varsetsize;
    for (int w = 0; w < varsetsize; w++) {
      bitword word = vrow[w];
      while (word) {
        int b = __builtin_ctz(word);
        word &= word - 1;
        int j = w * BITS_PER_WORD + b + start_symbol;
        for (short *rp = derives[j]; *rp >= 0; rp++) SETBIT(rrow, *rp);
      }
    }
  }
  free(EFF);
  itemset = (item_no *)allocate((unsigned)((nitems + 1) * sizeof(item_no)));
  ruleset = (bitword *)allocate((unsigned)((rulesetsize + 1) * sizeof(bitword)));
}

void closure(const item_no *nucleus, int n)
{
  const item_no *csp = nucleus;
  const item_no *csend = nucleus + n;
  for (int k = 0; k < rulesetsize; k++) ruleset[k] = 0;
  for (; csp < csend; csp++) {
    int symbol = ritem[*csp];
    if (ISVAR(symbol)) {
      const bitword *dsp = first_derives + (size_t)(symbol - start_symbol) * rulesetsize;
      for (int k = 0; k < rulesetsize; k++) ruleset[k] |= dsp[k];
    }
  }
  itemsetend = itemset;
  csp = nucleus;
  for (int w = 0; w < rulesetsize; w++) {
    bitword word = ruleset[w];
    while (word) {
      int b = __builtin_ctz(word);
      word &= word - 1;
      int itemno = rrhs[w * BITS_PER_WORD + b];
      while (csp < csend && *csp < itemno) *itemsetend++ = *csp++;
      *itemsetend++ = itemno;
      while (csp < csend && *csp == itemno) ++csp;
    }
  }
  while (csp < csend) *itemsetend++ = *csp++;
}

void finalize_closure(void)
{
  free(itemset);
  free(ruleset);
  free(first_derives);
  itemset = itemsetend = 0;
  ruleset = 0;
  first_derives = 0;
}
