// lr0.cpp: the canonical LR(0) automaton of the packed grammar.
//
// Reads the grammar model (ritem, rlhs, rrhs, nrules, nsyms). Fills derives
// and nullable, then the state list (first_state .. last_state, numbered
// breadth-first), one shift record per state with transitions and one
// reduction record per state with completed items. lalr() indexes these
// lists by state; output() releases them.
#include "automaton.h"

#include <stdlib.h>
#include <string.h>

short **derives;
char *nullable;
int nstates;
core *first_state, *last_state;
shifts *first_shift, *last_shift;
reductions *first_reduction, *last_reduction;

// Kernels are hashed over all their items: grammars whose states share a
// first kernel item by the thousand still find their state at once.
#define STATE_HASH_MAX 65536

// Working storage of the construction, allocated once.
static item_no *kernel_base_space; // room for every item, grouped by symbol
static item_no **kernel_base;      // [nsyms]: start of the symbol's room
static item_no **kernel_end;       // [nsyms]: fill pointer, null while unused
static short *shift_symbol;        // symbols with a transition from this state
static int nshifts;
static short *shiftset;  // [nsyms] successor states of this state
static short *redset;    // [nrules] completed rules of this state
static core **state_set; // [state_hash_size] hash heads by kernel
// A power of two, grown with the grammar up to STATE_HASH_MAX: the heads
// of a small grammar's states then share a few pages instead of touching
// one page each of a large table.
static unsigned state_hash_size;
static core *this_state;

// Rules of each nonterminal in increasing order, each list ended by -1.
void set_derives(void)
{
  derives = (short **)allocate((unsigned)(nsyms * sizeof(short *)));
  short *delts = (short *)allocate((unsigned)((nvars + nrules) * sizeof(short)));
  int *count = (int *)allocate((unsigned)((nsyms + 1) * sizeof(int)));
  for (int r = 0; r < nrules; r++)
    if (ISVAR(rlhs[r])) count[rlhs[r]]++;
  int k = 0;
  for (int a = start_symbol; a < nsyms; a++) {
    derives[a] = delts + k;
    k += count[a] + 1;
    count[a] = 0;
  }
  for (int r = 0; r < nrules; r++) {
    int a = rlhs[r];
    if (ISVAR(a)) derives[a][count[a]++] = (short)r;
  }
  for (int a = start_symbol; a < nsyms; a++) derives[a][count[a]] = -1;
  free(count);
}

// Least fixpoint of "a rule whose right-hand side is all nullable makes
// its left-hand side nullable", by a worklist: each rule counts its
// right-hand-side symbols not yet known nullable.
void set_nullable(void)
{
  nullable = (char *)allocate((unsigned)nsyms);
  int *remaining = (int *)allocate((unsigned)((nrules + 1) * sizeof(int)));
  // Occurrences of each symbol: the rules whose right-hand side holds it.
  int *occ_start = (int *)allocate((unsigned)((nsyms + 1) * sizeof(int)));
  int *occ = (int *)allocate((unsigned)((nitems + 1) * sizeof(int)));
  int *queue = (int *)allocate((unsigned)((nsyms + 1) * sizeof(int)));
  for (int r = 2; r < nrules; r++)
    for (int i = rrhs[r]; ritem[i] >= 0; i++) occ_start[ritem[i] + 1]++;
  for (int s = 0; s < nsyms; s++) occ_start[s + 1] += occ_start[s];
  int *fill = (int *)allocate((unsigned)((nsyms + 1) * sizeof(int)));
  memcpy(fill, occ_start, (size_t)nsyms * sizeof(int));
  int qhead = 0, qtail = 0;
  for (int r = 2; r < nrules; r++) {
    int n = 0;
    for (int i = rrhs[r]; ritem[i] >= 0; i++) {
      occ[fill[ritem[i]]++] = r;
      n++;
    }
    remaining[r] = n;
    if (n == 0 && !nullable[rlhs[r]]) {
      nullable[rlhs[r]] = 1;
      queue[qtail++] = rlhs[r];
    }
  }
  while (qhead < qtail) {
    int s = queue[qhead++];
    for (int k = occ_start[s]; k < occ_start[s + 1]; k++) {
      int r = occ[k];
      if (--remaining[r] == 0 && !nullable[rlhs[r]]) {
        nullable[rlhs[r]] = 1;
        queue[qtail++] = rlhs[r];
      }
    }
  }
  free(remaining);
  free(occ_start);
  free(occ);
  free(queue);
  free(fill);
}

// Room for the successor kernels: a kernel on X holds at most one item per
// occurrence of X in ritem.
static void allocate_storage(void)
{
  int *symbol_count = (int *)allocate((unsigned)(nsyms * sizeof(int)));
  int count = 0;
  for (int i = 0; i < nitems; i++) {
    int symbol = ritem[i];
    if (symbol >= 0) {
      count++;
      symbol_count[symbol]++;
    }
  }
  kernel_base = (item_no **)allocate((unsigned)(nsyms * sizeof(item_no *)));
  kernel_end = (item_no **)allocate((unsigned)(nsyms * sizeof(item_no *)));
  kernel_base_space = (item_no *)allocate((unsigned)((count + 1) * sizeof(item_no)));
  count = 0;
  for (int i = 0; i < nsyms; i++) {
    kernel_base[i] = kernel_base_space + count;
    count += symbol_count[i];
  }
  free(symbol_count);
  shift_symbol = (short *)allocate((unsigned)(nsyms * sizeof(short)));
  shiftset = (short *)allocate((unsigned)(nsyms * sizeof(short)));
  redset = (short *)allocate((unsigned)((nrules + 1) * sizeof(short)));
  state_hash_size = 256;
  while (state_hash_size < STATE_HASH_MAX && state_hash_size < 2u * (unsigned)nitems)
    state_hash_size *= 2;
  state_set = (core **)allocate((unsigned)(state_hash_size * sizeof(core *)));
}

static void free_storage(void)
{
  free(kernel_base_space);
  free(kernel_base);
  free(kernel_end);
  free(shift_symbol);
  free(shiftset);
  free(redset);
  free(state_set);
}

static core *new_state(int symbol)
{
  if (nstates >= MAX_STATES) fatal("too many states");
  item_no *isp1 = kernel_base[symbol];
  item_no *iend = kernel_end[symbol];
  int n = (int)(iend - isp1);
  core *p = (core *)allocate((unsigned)(sizeof(core) + n * sizeof(item_no)));
  p->accessing_symbol = (short)symbol;
  p->number = (short)nstates;
  p->nitems = n;
  memcpy(p->items, isp1, (size_t)n * sizeof(item_no));
  last_state->next = p;
  last_state = p;
  nstates++;
  return p;
}

// Finds or creates the state whose kernel was collected for symbol.
static int get_state(int symbol)
{
  item_no *isp1 = kernel_base[symbol];
  item_no *iend = kernel_end[symbol];
  int n = (int)(iend - isp1);
  unsigned key = 2166136261u;
  for (item_no *p = isp1; p < iend; p++) key = (key ^ (unsigned)*p) * 16777619u;
  key = (key ^ (key >> 16)) & (state_hash_size - 1);
  core *sp = state_set[key];
  if (!sp) {
    sp = state_set[key] = new_state(symbol);
    return sp->number;
  }
  for (;;) {
    if (sp->nitems == n && memcmp(sp->items, isp1, (size_t)n * sizeof(item_no)) == 0)
      return sp->number;
    if (!sp->link) {
      sp = sp->link = new_state(symbol);
      return sp->number;
    }
    sp = sp->link;
  }
}

static void initialize_states(void)
{
  short *start_derives = derives[start_symbol];
  int n = 0;
  while (start_derives[n] >= 0) n++;
  core *p = (core *)allocate((unsigned)(sizeof(core) + n * sizeof(item_no)));
  p->number = 0;
  p->accessing_symbol = 0;
  p->nitems = n;
  for (int i = 0; i < n; i++) p->items[i] = rrhs[start_derives[i]];
  first_state = last_state = this_state = p;
  nstates = 1;
}

static void save_reductions(void)
{
  int count = 0;
  for (item_no *isp = itemset; isp < itemsetend; isp++) {
    int item = ritem[*isp];
    if (item < 0) redset[count++] = (short)-item;
  }
  if (!count) return;
  reductions *p = (reductions *)allocate((unsigned)(sizeof(reductions) + count * sizeof(short)));
  p->number = this_state->number;
  p->nreds = (short)count;
  memcpy(p->rules, redset, (size_t)count * sizeof(short));
  if (last_reduction) {
    last_reduction->next = p;
    last_reduction = p;
  } else {
    first_reduction = last_reduction = p;
  }
}

static void new_itemsets(void)
{
  int shiftcount = 0;
  for (item_no *isp = itemset; isp < itemsetend; isp++) {
    int i = *isp;
    int symbol = ritem[i];
    if (symbol > 0) {
      item_no *ksp = kernel_end[symbol];
      if (!ksp) {
        shift_symbol[shiftcount++] = (short)symbol;
        ksp = kernel_base[symbol];
      }
      *ksp++ = i + 1;
      kernel_end[symbol] = ksp;
    }
  }
  nshifts = shiftcount;
}

static void append_states(void)
{
  for (int i = 1; i < nshifts; i++) {
    short symbol = shift_symbol[i];
    int j = i;
    while (j > 0 && shift_symbol[j - 1] > symbol) {
      shift_symbol[j] = shift_symbol[j - 1];
      j--;
    }
    shift_symbol[j] = symbol;
  }
  for (int i = 0; i < nshifts; i++) {
    int symbol = shift_symbol[i];
    shiftset[i] = (short)get_state(symbol);
    kernel_end[symbol] = 0;
  }
}

static void save_shifts(void)
{
  shifts *p = (shifts *)allocate((unsigned)(sizeof(shifts) + nshifts * sizeof(short)));
  p->number = this_state->number;
  p->nshifts = (short)nshifts;
  memcpy(p->shift, shiftset, (size_t)nshifts * sizeof(short));
  if (last_shift) {
    last_shift->next = p;
    last_shift = p;
  } else {
    first_shift = last_shift = p;
  }
}

static void generate_states(void)
{
  allocate_storage();
  set_first_derives();
  initialize_states();
  while (this_state) {
    closure(this_state->items, this_state->nitems);
    save_reductions();
    new_itemsets();
    append_states();
    if (nshifts > 0) save_shifts();
    this_state = this_state->next;
  }
  finalize_closure();
  free_storage();
}

// Rules and symbols are 16-bit numbers throughout (items are not: they
// never reach the tables); a grammar whose counts do not fit cannot be
// numbered and stops the run here rather than being read through wrapped
// indices.
static void check_model_size(void)
{
  if (nrules > 32767) fatal("too many rules");
  if (nsyms > 32767) fatal("too many symbols");
}

void lr0(void)
{
  check_model_size();
  first_state = last_state = 0;
  first_shift = last_shift = 0;
  first_reduction = last_reduction = 0;
  nstates = 0;
  set_derives();
  set_nullable();
  generate_states();
}
