// lalr.cpp: LALR(1) lookaheads by the relational method of DeRemer and
// Pennello.
//
// Reads the automaton lists of lr0(). For every nonterminal transition
// (goto) p -A-> q it computes
//   DR(p,A)   terminals shifted in q (direct reads),
//   reads     (p,A) reads (q,B) when B is nullable and q has a goto on B,
//   includes  (p,A) includes (p',B) when B -> beta A gamma, gamma nullable
//             and p' -beta-> p,
//   lookback  (q, B -> w) lookback (p,B) when p -w-> q,
// closing Read = DR over reads and Follow = Read over includes, each by one
// digraph traversal; a completed rule's lookahead set is the union of the
// Follow sets of its lookback gotos. Fills the per-state tables, goto_map,
// from_state/to_state (kept for output) and LA/LAruleno/lookaheads (kept
// for make_parser and output).
#include "automaton.h"

#include <stdlib.h>
#include <string.h>

int tokensetsize;
core **state_table;
short *accessing_symbol;
shifts **shift_table;
reductions **reduction_table;
int maxrhs;
int *lookaheads;
short *LAruleno;
bitword *LA;
int ngotos;
int *goto_map;
short *from_state;
short *to_state;

// A list of gotos, -1 ended.
typedef int *goto_list;

struct lookback_edge {
  lookback_edge *next;
  int value;
};

static lookback_edge **lookback; // [rows]

// The edges come from blocks, released together: one allocation per edge
// cost more than the lookahead computation on grammars with many rules.
#define LOOKBACK_BLOCK 1024
struct lookback_block {
  lookback_block *next;
  lookback_edge edges[LOOKBACK_BLOCK];
};
static lookback_block *lookback_blocks;
static int lookback_block_used = LOOKBACK_BLOCK; // edges taken in the newest block
static bitword *F;                               // [ngotos] rows of tokensetsize words
static goto_list *includes;                      // [ngotos]

static void set_state_table(void)
{
  state_table = (core **)allocate((unsigned)(nstates * sizeof(core *)));
  for (core *sp = first_state; sp; sp = sp->next) state_table[sp->number] = sp;
}

static void set_accessing_symbol(void)
{
  accessing_symbol = (short *)allocate((unsigned)(nstates * sizeof(short)));
  for (core *sp = first_state; sp; sp = sp->next)
    accessing_symbol[sp->number] = sp->accessing_symbol;
}

static void set_shift_table(void)
{
  shift_table = (shifts **)allocate((unsigned)(nstates * sizeof(shifts *)));
  for (shifts *sp = first_shift; sp; sp = sp->next) shift_table[sp->number] = sp;
}

static void set_reduction_table(void)
{
  reduction_table = (reductions **)allocate((unsigned)(nstates * sizeof(reductions *)));
  for (reductions *rp = first_reduction; rp; rp = rp->next) reduction_table[rp->number] = rp;
}

static void set_maxrhs(void)
{
  int length = 0, max = 0;
  for (int i = 0; i < nitems; i++) {
    if (ritem[i] >= 0) {
      length++;
    } else {
      if (length > max) max = length;
      length = 0;
    }
  }
  maxrhs = max;
}

static void initialize_LA(void)
{
  lookaheads = (int *)allocate((unsigned)((nstates + 1) * sizeof(int)));
  int k = 0;
  for (int i = 0; i < nstates; i++) {
    lookaheads[i] = k;
    if (reduction_table[i]) k += reduction_table[i]->nreds;
  }
  lookaheads[nstates] = k;
  LA = allocate_bitsets(k, tokensetsize);
  LAruleno = (short *)allocate((unsigned)((k + 1) * sizeof(short)));
  lookback = (lookback_edge **)allocate((unsigned)((k + 1) * sizeof(lookback_edge *)));
  k = 0;
  for (int i = 0; i < nstates; i++) {
    reductions *rp = reduction_table[i];
    if (rp)
      for (int j = 0; j < rp->nreds; j++) LAruleno[k++] = rp->rules[j];
  }
}

// Gotos of one nonterminal are consecutive, in increasing source state.
static void set_goto_map(void)
{
  goto_map = (int *)allocate((unsigned)((nsyms + 1) * sizeof(int)));
  int *temp_map = (int *)allocate((unsigned)((nsyms + 1) * sizeof(int)));
  ngotos = 0;
  for (shifts *sp = first_shift; sp; sp = sp->next) {
    for (int i = sp->nshifts - 1; i >= 0; i--) {
      int symbol = accessing_symbol[sp->shift[i]];
      if (ISTOKEN(symbol)) break;
      if (ngotos == MAX_GOTOS) fatal("too many gotos");
      ngotos++;
      goto_map[symbol]++;
    }
  }
  int k = 0;
  for (int i = start_symbol; i < nsyms; i++) {
    temp_map[i] = k;
    k += goto_map[i];
  }
  for (int i = start_symbol; i < nsyms; i++) goto_map[i] = temp_map[i];
  goto_map[nsyms] = ngotos;
  temp_map[nsyms] = ngotos;
  from_state = (short *)allocate((unsigned)((ngotos + 1) * sizeof(short)));
  to_state = (short *)allocate((unsigned)((ngotos + 1) * sizeof(short)));
  for (shifts *sp = first_shift; sp; sp = sp->next) {
    int state1 = sp->number;
    for (int i = sp->nshifts - 1; i >= 0; i--) {
      int state2 = sp->shift[i];
      int symbol = accessing_symbol[state2];
      if (ISTOKEN(symbol)) break;
      k = temp_map[symbol]++;
      // map_goto's binary search relies on this order: the shift lists come
      // in increasing state number, so each block fills in increasing source.
      GEN_ASSERT(k < goto_map[symbol + 1]);
      GEN_ASSERT(k == goto_map[symbol] || from_state[k - 1] < state1);
      from_state[k] = (short)state1;
      to_state[k] = (short)state2;
    }
  }
  free(temp_map);
}

// The goto of state on symbol, by binary search within symbol's block.
int map_goto(int state, int symbol)
{
  GEN_ASSERT(symbol >= start_symbol && symbol < nsyms);
  int low = goto_map[symbol];
  int high = goto_map[symbol + 1] - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    int s = from_state[middle];
    if (s == state) return middle;
    if (s < state)
      low = middle + 1;
    else
      high = middle - 1;
  }
  fatal("internal error: missing goto");
}

// Growable buffer of goto numbers, for building one relation list.
static int *edge;
static int edge_cap;
static int nedges;

static void push_edge(int g)
{
  if (nedges == edge_cap) {
    int cap = edge_cap ? edge_cap * 2 : 64;
    int *e = (int *)allocate((unsigned)(cap * sizeof(int)));
    if (nedges) memcpy(e, edge, (size_t)nedges * sizeof(int));
    free(edge);
    edge = e;
    edge_cap = cap;
  }
  edge[nedges++] = g;
}

static goto_list take_edges(void)
{
  if (!nedges) return 0;
  goto_list l = (goto_list)allocate((unsigned)((nedges + 1) * sizeof(int)));
  memcpy(l, edge, (size_t)nedges * sizeof(int));
  l[nedges] = -1;
  nedges = 0;
  return l;
}

// Closes F over relation R: F[i] |= F[j] for every path i -> j, one
// depth-first traversal (explicit stack), members of a strongly connected
// component ending with the same set.
static void digraph(goto_list *R)
{
  int infinity = ngotos + 2;
  int *INDEX = (int *)allocate((unsigned)((ngotos + 1) * sizeof(int)));
  int *VERTICES = (int *)allocate((unsigned)((ngotos + 2) * sizeof(int)));
  // Traversal frames: vertex, its height and the next edge to follow.
  int *fvertex = (int *)allocate((unsigned)((ngotos + 1) * sizeof(int)));
  int *fheight = (int *)allocate((unsigned)((ngotos + 1) * sizeof(int)));
  int **fedge = (int **)allocate((unsigned)((ngotos + 1) * sizeof(int *)));
  int top = 0;
  for (int root = 0; root < ngotos; root++) {
    if (INDEX[root] != 0 || !R[root]) continue;
    int depth = 0;
    // enter root
    VERTICES[++top] = root;
    INDEX[root] = top;
    fvertex[0] = root;
    fheight[0] = top;
    fedge[0] = R[root];
    depth = 1;
    while (depth > 0) {
      int i = fvertex[depth - 1];
      int *rp = fedge[depth - 1];
      bitword *base = F + (size_t)i * tokensetsize;
      if (rp && *rp >= 0) {
        int j = *rp;
        if (INDEX[j] == 0) {
          // Descend; the edge is finished when j returns.
          VERTICES[++top] = j;
          INDEX[j] = top;
          fvertex[depth] = j;
          fheight[depth] = top;
          fedge[depth] = R[j];
          depth++;
          continue;
        }
        fedge[depth - 1] = rp + 1;
        if (INDEX[i] > INDEX[j]) INDEX[i] = INDEX[j];
        const bitword *fp2 = F + (size_t)j * tokensetsize;
        for (int k = 0; k < tokensetsize; k++) base[k] |= fp2[k];
        continue;
      }
      // All edges of i done.
      if (INDEX[i] == fheight[depth - 1]) {
        for (;;) {
          int j = VERTICES[top--];
          INDEX[j] = infinity;
          if (i == j) break;
          bitword *fp2 = F + (size_t)j * tokensetsize;
          memcpy(fp2, base, (size_t)tokensetsize * sizeof(bitword));
        }
      }
      depth--;
      if (depth > 0) {
        // Finish the parent's edge to i.
        int p = fvertex[depth - 1];
        fedge[depth - 1]++;
        if (INDEX[p] > INDEX[i]) INDEX[p] = INDEX[i];
        bitword *pb = F + (size_t)p * tokensetsize;
        for (int k = 0; k < tokensetsize; k++) pb[k] |= base[k];
      }
    }
  }
  // Every vertex entered has been popped with its component.
  GEN_ASSERT(top == 0);
  free(INDEX);
  free(VERTICES);
  free(fvertex);
  free(fheight);
  free(fedge);
}

static void free_relation(goto_list *R)
{
  for (int i = 0; i < ngotos; i++) free(R[i]);
  free(R);
}

static void initialize_F(void)
{
  F = allocate_bitsets(ngotos, tokensetsize);
  goto_list *reads = (goto_list *)allocate((unsigned)((ngotos + 1) * sizeof(goto_list)));
  for (int i = 0; i < ngotos; i++) {
    int stateno = to_state[i];
    shifts *sp = shift_table[stateno];
    if (!sp) continue;
    bitword *rowp = F + (size_t)i * tokensetsize;
    int k = sp->nshifts;
    int j = 0;
    for (; j < k; j++) {
      int symbol = accessing_symbol[sp->shift[j]];
      if (ISVAR(symbol)) break;
      SETBIT(rowp, symbol);
    }
    // A shift list holds its terminal transitions first.
    for (; j < k; j++) {
      int symbol = accessing_symbol[sp->shift[j]];
      GEN_ASSERT(ISVAR(symbol));
      if (nullable[symbol]) push_edge(map_goto(stateno, symbol));
    }
    reads[i] = take_edges();
  }
  if (ngotos > 0) SETBIT(F, 0);
  digraph(reads);
  free_relation(reads);
}

static void add_lookback_edge(int stateno, int ruleno, int gotono)
{
  int i = lookaheads[stateno];
  int k = lookaheads[stateno + 1];
  while (i < k && LAruleno[i] != ruleno) i++;
  if (i >= k) fatal("internal error: missing lookahead row");
  if (lookback_block_used == LOOKBACK_BLOCK) {
    lookback_block *b = (lookback_block *)allocate(sizeof(lookback_block));
    b->next = lookback_blocks;
    lookback_blocks = b;
    lookback_block_used = 0;
  }
  lookback_edge *sp = &lookback_blocks->edges[lookback_block_used++];
  sp->next = lookback[i];
  sp->value = gotono;
  lookback[i] = sp;
}

// For each edge g -> h of R, h's new list holds g; lists stay increasing.
static goto_list *transpose(goto_list *R, int n)
{
  int *count = (int *)allocate((unsigned)((n + 1) * sizeof(int)));
  for (int i = 0; i < n; i++)
    if (R[i])
      for (int *sp = R[i]; *sp >= 0; sp++) count[*sp]++;
  goto_list *new_R = (goto_list *)allocate((unsigned)((n + 1) * sizeof(goto_list)));
  int **temp_R = (int **)allocate((unsigned)((n + 1) * sizeof(int *)));
  for (int i = 0; i < n; i++) {
    int k = count[i];
    if (k > 0) {
      int *sp = (int *)allocate((unsigned)((k + 1) * sizeof(int)));
      new_R[i] = sp;
      temp_R[i] = sp;
      sp[k] = -1;
    }
  }
  free(count);
  for (int i = 0; i < n; i++)
    if (R[i])
      for (int *sp = R[i]; *sp >= 0; sp++) *temp_R[*sp]++ = i;
  // Each new list is filled up to its end marker exactly.
  for (int i = 0; i < n; i++) GEN_ASSERT(!new_R[i] || *temp_R[i] == -1);
  free(temp_R);
  return new_R;
}

static void build_relations(void)
{
  includes = (goto_list *)allocate((unsigned)((ngotos + 1) * sizeof(goto_list)));
  int *states = (int *)allocate((unsigned)((maxrhs + 1) * sizeof(int)));
  for (int i = 0; i < ngotos; i++) {
    int state1 = from_state[i];
    int symbol1 = accessing_symbol[to_state[i]];
    for (short *rulep = derives[symbol1]; *rulep >= 0; rulep++) {
      int length = 1;
      int stateno = state1;
      states[0] = state1;
      int first = rrhs[*rulep];
      int rp = first;
      for (; ritem[rp] >= 0; rp++) {
        int symbol2 = ritem[rp];
        shifts *sp = shift_table[stateno];
        int k = sp ? sp->nshifts : 0;
        for (int j = 0; j < k; j++) {
          stateno = sp->shift[j];
          if (accessing_symbol[stateno] == symbol2) break;
        }
        // The automaton has a path for every right-hand side from every
        // state with a goto on its left-hand side.
        GEN_ASSERT(accessing_symbol[stateno] == symbol2);
        GEN_ASSERT(length <= maxrhs);
        states[length++] = stateno;
      }
      add_lookback_edge(stateno, *rulep, i);
      length--;
      // Walk back over the right-hand side's nullable tail.
      while (rp > first) {
        rp--;
        int symbol = ritem[rp];
        if (!ISVAR(symbol)) break;
        stateno = states[--length];
        push_edge(map_goto(stateno, symbol));
        if (!nullable[symbol] || length <= 0) break;
      }
    }
    includes[i] = take_edges();
  }
  free(states);
  goto_list *new_includes = transpose(includes, ngotos);
  free_relation(includes);
  includes = new_includes;
}

static void compute_FOLLOWS(void) { digraph(includes); }

static void compute_lookaheads(void)
{
  int n = lookaheads[nstates];
  for (int i = 0; i < n; i++) {
    bitword *rowp = LA + (size_t)i * tokensetsize;
    for (lookback_edge *sp = lookback[i]; sp; sp = sp->next) {
      GEN_ASSERT(sp->value >= 0 && sp->value < ngotos);
      const bitword *fp = F + (size_t)sp->value * tokensetsize;
      for (int k = 0; k < tokensetsize; k++) rowp[k] |= fp[k];
    }
  }
  while (lookback_blocks) {
    lookback_block *next = lookback_blocks->next;
    free(lookback_blocks);
    lookback_blocks = next;
  }
  lookback_block_used = LOOKBACK_BLOCK;
  free(lookback);
  lookback = 0;
  free_relation(includes);
  includes = 0;
  free(F);
  F = 0;
  free(edge);
  edge = 0;
  edge_cap = 0;
}

void lalr(void)
{
  tokensetsize = WORDSIZE(ntokens);
  set_state_table();
  set_accessing_symbol();
  set_shift_table();
  set_reduction_table();
  set_maxrhs();
  initialize_LA();
  set_goto_map();
  initialize_F();
  build_relations();
  compute_FOLLOWS();
  compute_lookaheads();
}
