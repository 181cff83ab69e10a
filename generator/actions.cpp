// actions.cpp: the parsing actions of every state.
//
// Reads the automaton (shift_table, accessing_symbol) and the lookahead
// rows (lookaheads, LAruleno, LA). The action list of a state is ordered
// by terminal (a shift before the reductions, reductions by increasing
// rule); shift/reduce conflicts are resolved by precedence and
// associativity and the losers of unresolved conflicts marked. Losers stay
// in the list (with their suppression mark) so that the report can show
// them. make_parser() walks every state's list once for the conflict
// counts, the rules never reduced and the default reductions.
//
// One state's list can hold a reduction for nearly every terminal, and
// all lists together many millions of actions on large grammars, so they
// are never all kept: state_actions(s) builds and resolves the list of
// state s again whenever it is asked for another state than last time
// (make_parser, the report and the packing each walk the states in
// order). The result is the same list each time.
#include "automaton.h"

#include <stdlib.h>

int final_state;
short *SRconflicts;
short *RRconflicts;
int SRtotal, RRtotal;
char *rules_used;
int nunused;
short *defred;

// The list of one state: its actions come from one pool, reused.
static parse_action *action_pool;
static int action_pool_cap;
static int listed_state = -1; // the state whose list the pool holds
static parse_action *listed_actions;
static int listed_SR, listed_RR; // its conflict counts

// One reduction found in a lookahead row, before ordering.
struct pending_reduce {
  symbol_no symbol;
  short row; // rows are in increasing rule order within a state
};

static pending_reduce *pending; // scratch, ntokens * (max rows) entries
static int pending_cap;

// Bits set in w, without a library call on targets without the instruction.
static inline int bit_count(bitword w)
{
  w = w - ((w >> 1) & 0x55555555u);
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  return (int)((((w + (w >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

static int compare_pending(const void *a, const void *b)
{
  const pending_reduce *x = (const pending_reduce *)a, *y = (const pending_reduce *)b;
  if (x->symbol != y->symbol) return x->symbol - y->symbol;
  return x->row - y->row;
}

// Actions of one state: shifts on terminals in symbol order, then for each
// terminal the reductions of the state's lookahead rows holding it, rows
// (so rules) in increasing order: by symbol, the shift first, then the
// reductions by increasing rule.
static parse_action *parse_actions(state_no stateno)
{
  shifts *sp = shift_table[stateno];
  int nshift = 0;
  if (sp)
    for (int i = 0; i < sp->nshifts; i++) {
      if (ISTOKEN(accessing_symbol[sp->shift[i]]))
        nshift++;
      else
        break;
    }
  int m = lookaheads[stateno];
  int n = lookaheads[stateno + 1];
  long long nred_count = 0;
  for (int i = m; i < n; i++) {
    const bitword *rowp = LA + (size_t)i * tokensetsize;
    for (int w = 0; w < tokensetsize; w++) nred_count += bit_count(rowp[w]);
  }
  // Far beyond any table the output could hold; refused before sizes wrap.
  if (nred_count > 0x1000000) no_space();
  int nred = (int)nred_count;
  int total = nshift + nred;
  if (total == 0) return 0;
  if (nred > pending_cap) {
    free(pending);
    pending_cap = nred * 2;
    pending = (pending_reduce *)allocate((unsigned)(pending_cap * sizeof(pending_reduce)));
  }
  int np = 0;
  for (int i = m; i < n; i++) {
    const bitword *rowp = LA + (size_t)i * tokensetsize;
    for (int w = 0; w < tokensetsize; w++) {
      bitword word = rowp[w];
      while (word) {
        int b = __builtin_ctz(word);
        word &= word - 1;
        GEN_ASSERT(np < nred && w * BITS_PER_WORD + b < ntokens);
        pending[np].symbol = (symbol_no)(w * BITS_PER_WORD + b);
        pending[np].row = (short)(i - m);
        np++;
      }
    }
  }
  // Several rows may still leave nothing to order (empty lookahead sets).
  if (n - m > 1 && np > 1) qsort(pending, (size_t)np, sizeof(pending_reduce), compare_pending);
  if (total > action_pool_cap) {
    free(action_pool);
    action_pool_cap = total * 2;
    action_pool = (parse_action *)allocate((unsigned)(action_pool_cap * sizeof(parse_action)));
  }
  parse_action *pool = action_pool;
  int used = 0;
  int si = 0, ri = 0;
  parse_action *head = 0, *tail = 0;
  while (si < nshift || ri < np) {
    parse_action *a = &pool[used++];
    int shift_symbol = si < nshift ? accessing_symbol[sp->shift[si]] : ntokens;
    if (ri >= np || shift_symbol <= pending[ri].symbol) {
      GEN_ASSERT(sp->shift[si] >= 0 && sp->shift[si] < nstates);
      a->symbol = (symbol_no)shift_symbol;
      a->number = sp->shift[si];
      a->prec = symbol_prec[shift_symbol];
      a->assoc = symbol_assoc[shift_symbol];
      a->action_code = ACTION_SHIFT;
      si++;
    } else {
      rule_no ruleno = LAruleno[m + pending[ri].row];
      GEN_ASSERT(ruleno >= 2 && ruleno < nrules);
      a->symbol = pending[ri].symbol;
      a->number = ruleno;
      a->prec = rprec[ruleno];
      a->assoc = rassoc[ruleno];
      a->action_code = ACTION_REDUCE;
      ri++;
    }
    a->suppressed = SUPPRESS_NONE;
    a->next = 0;
    if (tail)
      tail->next = a;
    else
      head = a;
    tail = a;
  }
  return head;
}

static void find_final_state(void)
{
  shifts *p = shift_table[0];
  int goal_symbol = ritem[1];
  final_state = 0;
  if (!p) return;
  for (int i = p->nshifts - 1; i >= 0; --i) {
    final_state = p->shift[i];
    if (accessing_symbol[final_state] == goal_symbol) break;
  }
}

// Resolves the conflicts of state i's list, setting the suppression
// marks; the counts of unresolved ones go to *sr and *rr.
static void remove_conflicts(int i, parse_action *list, int *sr, int *rr)
{
  int SRcount = 0, RRcount = 0;
  int symbol = -1;
  parse_action *pref = 0;
  for (parse_action *p = list; p; p = p->next) {
    if (p->symbol != symbol) {
      pref = p;
      symbol = p->symbol;
    } else if (i == final_state && symbol == 0) {
      SRcount++;
      p->suppressed = SUPPRESS_CONFLICT;
    } else if (pref->action_code == ACTION_SHIFT) {
      if (pref->prec > 0 && p->prec > 0) {
        if (pref->prec < p->prec) {
          pref->suppressed = SUPPRESS_PRECEDENCE;
          pref = p;
        } else if (pref->prec > p->prec) {
          p->suppressed = SUPPRESS_PRECEDENCE;
        } else if (pref->assoc == ASSOC_LEFT) {
          pref->suppressed = SUPPRESS_PRECEDENCE;
          pref = p;
        } else if (pref->assoc == ASSOC_RIGHT) {
          p->suppressed = SUPPRESS_PRECEDENCE;
        } else {
          pref->suppressed = SUPPRESS_PRECEDENCE;
          p->suppressed = SUPPRESS_PRECEDENCE;
        }
      } else {
        SRcount++;
        p->suppressed = SUPPRESS_CONFLICT;
      }
    } else {
      RRcount++;
      p->suppressed = SUPPRESS_CONFLICT;
    }
  }
  *sr = SRcount;
  *rr = RRcount;
}

int state_token_shifts(state_no stateno)
{
  shifts *sp = shift_table[stateno];
  int nshift = 0;
  if (sp)
    while (nshift < sp->nshifts && ISTOKEN(accessing_symbol[sp->shift[nshift]])) nshift++;
  return nshift;
}

int state_without_conflicts(state_no stateno)
{
  int m = lookaheads[stateno];
  int n = lookaheads[stateno + 1];
  if (n - m > 1) return 0;
  if (n == m) return 1;
  const bitword *rowp = LA + (size_t)m * tokensetsize;
  shifts *sp = shift_table[stateno];
  int nshift = state_token_shifts(stateno);
  for (int i = 0; i < nshift; i++) {
    int symbol = accessing_symbol[sp->shift[i]];
    if (BIT(rowp, symbol)) return 0;
  }
  return 1;
}

// make_parser's summary of a state without conflicts, from its shifts and
// its one lookahead row: what the walk over its list would find.
static void summarise_simple_state(state_no stateno)
{
  int m = lookaheads[stateno];
  int n = lookaheads[stateno + 1];
  SRconflicts[stateno] = 0;
  RRconflicts[stateno] = 0;
  defred[stateno] = 0;
  if (n == m) return;
  const bitword *rowp = LA + (size_t)m * tokensetsize;
  int count = 0;
  for (int w = 0; w < tokensetsize; w++) count += bit_count(rowp[w]);
  if (count == 0) return;
  rule_no ruleno = LAruleno[m];
  GEN_ASSERT(ruleno >= 2 && ruleno < nrules);
  rules_used[ruleno] = 1;
  // A shift is active: no default reduction. The error token alone makes
  // none either.
  if (state_token_shifts(stateno) > 0) return;
  if (BIT(rowp, 1)) count--;
  if (count) defred[stateno] = (short)ruleno;
}

parse_action *state_actions(int stateno)
{
  if (stateno != listed_state) {
    listed_actions = parse_actions(stateno);
    remove_conflicts(stateno, listed_actions, &listed_SR, &listed_RR);
    listed_state = stateno;
  }
  return listed_actions;
}

// Marks the rules with an active reduction in list.
static void mark_used_rules(parse_action *list)
{
  for (parse_action *p = list; p; p = p->next)
    if (p->action_code == ACTION_REDUCE && p->suppressed == SUPPRESS_NONE) {
      GEN_ASSERT(p->number >= 2 && p->number < nrules);
      rules_used[p->number] = 1;
    }
}

static void unused_rules(void)
{
  nunused = 0;
  for (int i = 3; i < nrules; i++)
    if (!rules_used[i]) nunused++;
  report_unused_rules(nunused);
}

// The rule a state reduces whatever the lookahead, or 0. A state in which
// non-associativity made some terminal an error (every action on it removed
// by precedence) gets no default reduction, so that the terminal stays an
// error instead of being reduced past.
static rule_no sole_reduction(parse_action *list)
{
  int count = 0;
  rule_no ruleno = 0;
  int symbol = -1;
  int symbol_active = 1;
  for (parse_action *p = list; p; p = p->next) {
    if (p->symbol != symbol) {
      if (!symbol_active) return 0;
      symbol = p->symbol;
      symbol_active = 0;
    }
    if (p->suppressed != SUPPRESS_PRECEDENCE) symbol_active = 1;
    if (p->suppressed != SUPPRESS_NONE) continue;
    if (p->action_code == ACTION_SHIFT) return 0;
    if (ruleno > 0 && p->number != ruleno) return 0;
    if (p->symbol != 1) count++;
    ruleno = p->number;
  }
  if (!symbol_active) return 0;
  return count ? ruleno : 0;
}

// One walk over the states: each list built and resolved once, its
// conflict counts, used rules and default reduction recorded; then the
// summaries, the unused rules first.
void make_parser(void)
{
  // A list left from an earlier run in this process (one that ended before
  // output) is of another automaton.
  listed_state = -1;
  find_final_state();
  SRtotal = 0;
  RRtotal = 0;
  SRconflicts = (short *)allocate((unsigned)(nstates * sizeof(short)));
  RRconflicts = (short *)allocate((unsigned)(nstates * sizeof(short)));
  rules_used = (char *)allocate((unsigned)(nrules + 1));
  defred = (short *)allocate((unsigned)(nstates * sizeof(short)));
  for (int i = 0; i < nstates; i++) {
    if (state_without_conflicts(i)) {
      summarise_simple_state(i);
      continue;
    }
    parse_action *list = state_actions(i);
    SRconflicts[i] = (short)listed_SR;
    RRconflicts[i] = (short)listed_RR;
    SRtotal += listed_SR;
    RRtotal += listed_RR;
    mark_used_rules(list);
    defred[i] = (short)sole_reduction(list);
  }
  unused_rules();
  if (SRtotal + RRtotal > 0) report_conflicts(SRtotal, RRtotal);
}

void free_parser(void)
{
  free(action_pool);
  free(pending);
  action_pool = 0;
  action_pool_cap = 0;
  pending = 0;
  pending_cap = 0;
  listed_state = -1;
  listed_actions = 0;
}
