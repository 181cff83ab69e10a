// analysis.cpp: loads a grammar through kwelyacc's phases and builds the
// model of kwelgram.h (closures, gotos, FIRST sets, cheapest derivations)
// and the list of conflicts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>

#include "kwelgram.h"

// Builds, in one global model, the tables the searches and renderers read. load_grammar must run
// first, because all the rest works from the global tables that kwelyacc's phases leave behind.
// build_model then derives closures, gotos, FIRST sets and shortest paths; the paths come last
// since they need the state-item numbers and the gotos. The conflict list and the precedence texts
// use kwelyacc's tables directly and not the model.
grammar_model gm;

// The reader writes the module text, actions and interface as it reads;
// kwelgram keeps none of it, so the streams are anonymous temporaries.
static FILE *scratch_stream(void)
{
  // A temporary file disappears by itself when the program ends normally, so nothing has to be
  // cleaned up. Where none can be made the null device serves as well, since the content is never
  // read back.
  FILE *f = tmpfile();
  if (f == 0) f = fopen("/dev/null", "w");
  if (f == 0) {
    fprintf(stderr, "%s: cannot open a temporary file\n", myname);
    exit(2);
  }
  return f;
}

// A path of "-" means standard input. The streams must be open before reader() runs, and each
// later phase works on the tables of the phases before it, so the order of the calls is fixed.
void load_grammar(const char *path)
{
  input_file_name = (char *)path;
  file_prefix = (char *)"kwelgram";
  if (strcmp(path, "-") == 0) {
    input_file = stdin;
  } else {
    input_file = fopen(path, "r");
    if (input_file == 0) open_error(path);
  }
  action_file = scratch_stream();
  entry_file = scratch_stream();
  text_file = scratch_stream();
  output_file = scratch_stream();
  code_file = output_file;
  interface_file = scratch_stream();
  reader();
  lr0();
  lalr();
  make_parser();
}

// Binary search, which needs each closure sorted and free of duplicates, as build_closures leaves
// it. With si_base 10 and closure {4, 9, 12}, item 9 gives 11 and item 5 gives -1.
int state_item(int state, int item)
{
  const std::vector<int> &c = gm.closure[state];
  auto it = std::lower_bound(c.begin(), c.end(), item);
  if (it == c.end() || *it != item) return -1;
  return gm.si_base[state] + (int)(it - c.begin());
}

std::string symbol_text(int symbol) { return symbol_name[symbol]; }

static void build_closures(void)
{
  gm.nstates = nstates;
  gm.closure.assign(nstates, {});
  gm.si_base.assign(nstates + 1, 0);
  // One set of marks serves all states. added_rules remembers which were set, so clearing them
  // costs only the rules this state added instead of all nrules.
  std::vector<char> added(nrules, 0);
  for (int s = 0; s < nstates; s++) {
    std::vector<int> items(state_table[s]->items, state_table[s]->items + state_table[s]->nitems);
    std::vector<int> added_rules;
    // The vector grows while it is walked, so items appended by a prediction are expanded in their
    // turn. An index is used because push_back may move the storage.
    for (size_t k = 0; k < items.size(); k++) {
      int x = ritem[items[k]];
      // Terminals and the negative end marks both lie below start_symbol, and neither predicts a
      // rule.
      if (x < start_symbol) continue;
      for (short *r = derives[x]; *r >= 0; r++) {
        if (added[*r]) continue;
        added[*r] = 1;
        added_rules.push_back(*r);
        items.push_back(rrhs[*r]);
      }
    }
    for (int r : added_rules) added[r] = 0;
    // Sorting is what state_item relies on; unique drops an item that is in the kernel and was
    // predicted too.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    gm.closure[s] = items;
    // Running totals: closures of 3 and 5 items give bases 0, 3 and 8. The extra last entry is the
    // number of all state-items and also closes the range of the last state.
    gm.si_base[s + 1] = gm.si_base[s] + (int)items.size();
  }
  gm.nsi = gm.si_base[nstates];
}

static void build_gotos(void)
{
  gm.go.assign((size_t)nstates * nsyms, -1);
  gm.preds.assign(nstates, {});
  for (int s = 0; s < nstates; s++) {
    shifts *sp = shift_table[s];
    if (!sp) continue;
    for (int k = 0; k < sp->nshifts; k++) {
      int q = sp->shift[k];
      // All transitions into q are on its accessing symbol, so the target alone tells the column.
      gm.go[(size_t)s * nsyms + accessing_symbol[q]] = (short)q;
      gm.preds[q].push_back(s);
    }
  }
}

// FIRST of every symbol, then of every rule suffix; the cheapest empty
// derivation of each nullable symbol (fewest rule applications), and the
// cheapest derivation of each nonterminal whose leftmost terminal is t.
static void build_first(void)
{
  int w = gm.words = WORDSIZE(ntokens);
  gm.first.assign((size_t)nsyms * w, 0);
  // Each terminal begins with itself; the sets of the nonterminals grow from these.
  for (int t = 0; t < ntokens; t++) SETBIT(&gm.first[(size_t)t * w], t);
  gm.item_rule.assign(nitems, 0);
  for (int r = 2; r < nrules; r++)
    for (int i = rrhs[r]; i < nitems; i++) {
      // The end mark of a rule belongs to it as well, so a completed item also finds its rule.
      gm.item_rule[i] = (short)r;
      if (ritem[i] < 0) break;
    }
  // Repeats until a whole pass adds no bit; sets only grow, so this ends. In a : b 'x' with b
  // nullable, a receives FIRST of b and then 'x'; without a nullable b the scan stops at b.
  for (bool changed = true; changed;) {
    changed = false;
    for (int r = 2; r < nrules; r++) {
      uint32_t *lhs = &gm.first[(size_t)rlhs[r] * w];
      for (int i = rrhs[r]; ritem[i] >= 0; i++) {
        const uint32_t *x = &gm.first[(size_t)ritem[i] * w];
        for (int k = 0; k < w; k++)
          if ((lhs[k] | x[k]) != lhs[k]) lhs[k] |= x[k], changed = true;
        if (!nullable[ritem[i]]) break;
      }
    }
  }
  gm.item_first.assign((size_t)nitems * w, 0);
  gm.item_nullable.assign(nitems, 0);
  // Goes from right to left because the suffix at i may need the finished suffix at i + 1. An end
  // mark is the empty suffix: nullable, with an empty set.
  for (int i = nitems - 1; i >= 1; i--) {
    if (ritem[i] < 0) {
      gm.item_nullable[i] = 1;
      continue;
    }
    uint32_t *f = &gm.item_first[(size_t)i * w];
    const uint32_t *x = &gm.first[(size_t)ritem[i] * w];
    for (int k = 0; k < w; k++) f[k] = x[k];
    if (nullable[ritem[i]]) {
      const uint32_t *n = &gm.item_first[(size_t)(i + 1) * w];
      for (int k = 0; k < w; k++) f[k] |= n[k];
      gm.item_nullable[i] = gm.item_nullable[i + 1];
    }
  }

  // Means "no derivation known". It is small enough that the sums below, at most two such values,
  // fit even a 32-bit long.
  const int INF = 1 << 28;
  std::vector<int> eps(nsyms, INF);
  gm.eps_rule.assign(nsyms, -1);
  for (bool changed = true; changed;) {
    changed = false;
    // Starts at 3 because rule 2 is the $accept rule, which no derivation built from these tables
    // needs to apply.
    for (int r = 3; r < nrules; r++) {
      // One for the rule itself plus the cost of each symbol; a terminal costs INF and so rules
      // the rule out. If e derives empty at cost 1, s : e e costs 3.
      long c = 1;
      for (int i = rrhs[r]; ritem[i] >= 0 && c < INF; i++)
        c += ISVAR(ritem[i]) ? eps[ritem[i]] : INF;
      // A rule is taken only when strictly cheaper, and it costs at least one more than any of its
      // symbols. Following eps_rule downwards therefore always ends, even in a recursive grammar.
      if (c < eps[rlhs[r]]) eps[rlhs[r]] = (int)c, gm.eps_rule[rlhs[r]] = (short)r, changed = true;
    }
  }
  size_t cells = (size_t)nsyms * ntokens;
  gm.tcost.assign(cells, INF);
  gm.trule.assign(cells, -1);
  gm.tpos.assign(cells, -1);
  for (bool changed = true; changed;) {
    changed = false;
    for (int r = 3; r < nrules; r++) {
      int a = rlhs[r];
      long before = 1; // this rule plus the empty derivations of the symbols before
      // Tries each position that can begin the string, given that all symbols before it vanish.
      // For a : e 'x' with e empty at cost 1, 'x' is reached with before = 2, so the cell holds
      // cost 2 and position 1. Symbols to the right of the position are not counted.
      for (int i = rrhs[r]; ritem[i] >= 0 && before < INF; i++) {
        int x = ritem[i];
        for (int t = 0; t < ntokens; t++) {
          long c;
          if (ISTOKEN(x))
            c = x == t ? before : INF;
          else
            c = before + gm.tcost[(size_t)x * ntokens + t];
          size_t cell = (size_t)a * ntokens + t;
          if (c < gm.tcost[cell]) {
            gm.tcost[cell] = (int)c;
            gm.trule[cell] = (short)r;
            gm.tpos[cell] = (short)(i - rrhs[r]);
            changed = true;
          }
        }
        // Nothing beyond a symbol that cannot be empty can supply the first terminal.
        if (ISTOKEN(x) || !nullable[x]) break;
        before += eps[x];
      }
    }
  }
}

// Shortest path over state-items from (0, $accept : . %entry% $end), without
// lookaheads: the context in which a joined derivation sits. si_parent
// holds 2 * parent + 1 after a shift, 2 * parent after a prediction.
static void build_si_paths(void)
{
  // -2 marks a state-item not reached yet, -1 the start, which has no parent. Both must stay
  // distinct from the encoded parents, which are 0 or more.
  gm.si_parent.assign(gm.nsi, -2);
  std::deque<int> queue;
  int start = state_item(0, rrhs[2]);
  gm.si_parent[start] = -1;
  queue.push_back(start);
  std::vector<int> &si_state = gm.si_state;
  si_state.assign(gm.nsi, 0);
  for (int s = 0; s < nstates; s++)
    for (int k = gm.si_base[s]; k < gm.si_base[s + 1]; k++) si_state[k] = s;
  while (!queue.empty()) {
    int n = queue.front();
    queue.pop_front();
    int s = si_state[n];
    int item = gm.closure[s][n - gm.si_base[s]];
    int x = ritem[item];
    if (x < 0) continue;
    if (ISVAR(x))
      for (short *r = derives[x]; *r >= 0; r++) {
        int m = state_item(s, rrhs[*r]);
        // Predictions go to the front of the queue and shifts to the back, so the path length
        // counts only shifts. The first parent found is final: a rule start is entered only by
        // prediction, a later dot only by a shift.
        if (m >= 0 && gm.si_parent[m] == -2) gm.si_parent[m] = 2 * n, queue.push_front(m);
      }
    int q = gm.go[(size_t)s * nsyms + x];
    if (q >= 0) {
      int m = state_item(q, item + 1);
      if (m >= 0 && gm.si_parent[m] == -2) gm.si_parent[m] = 2 * n + 1, queue.push_back(m);
    }
  }
}

void build_model(void)
{
  build_closures();
  build_gotos();
  build_first();
  build_si_paths();
}

// Walks every state's actions as remove_conflicts did, so that the list
// has the report's conflicts, each once, in the report's order.
std::vector<conflict> find_conflicts(bool with_resolved)
{
  std::vector<conflict> out;
  for (int s = 0; s < nstates; s++) {
    int symbol = -1, act = 0, number = 0;
    // Actions on one terminal stand together in the list, and the first one precedence left in is
    // the winner. Each later one marked as a conflict loses to it: shift 7 followed by a
    // suppressed reduce 4 gives shift_target 7 and rule2 4.
    for (parse_action *p = state_actions(s); p; p = p->next) {
      if (p->suppressed == SUPPRESS_PRECEDENCE) continue;
      if (p->symbol != symbol) {
        symbol = p->symbol;
        number = p->number;
        act = p->action_code;
      } else if (p->suppressed == SUPPRESS_CONFLICT) {
        conflict c = {
            s,         symbol,       act == ACTION_SHIFT ? CONFLICT_SR : CONFLICT_RR, -1, -1,
            p->number, RESOLVED_NONE};
        if (act == ACTION_SHIFT)
          c.shift_target = number;
        else
          c.rule1 = number;
        out.push_back(c);
      }
    }
    if (!with_resolved) continue;
    // Pairs decided by precedence: a shift against a reduction on the
    // same terminal where at least one of them was removed for it.
    for (parse_action *p = state_actions(s); p; p = p->next) {
      if (p->action_code != ACTION_SHIFT) continue;
      // Looking only forward relies on the shift standing before the reductions on its terminal.
      for (parse_action *r = p->next; r && r->symbol == p->symbol; r = r->next) {
        if (r->action_code != ACTION_REDUCE) continue;
        if (p->suppressed != SUPPRESS_PRECEDENCE && r->suppressed != SUPPRESS_PRECEDENCE) continue;
        // Precedence decides a pair only when both sides have a level above 0; without this test a
        // reduction removed for another reason could be paired wrongly.
        if (p->prec <= 0 || r->prec <= 0) continue;
        conflict c = {s, p->symbol, CONFLICT_SR, p->number, -1, r->number, RESOLVED_NONE};
        if (p->suppressed == SUPPRESS_PRECEDENCE && r->suppressed == SUPPRESS_PRECEDENCE)
          c.resolved = RESOLVED_ERROR;
        else if (p->suppressed == SUPPRESS_PRECEDENCE)
          c.resolved = RESOLVED_REDUCE;
        else
          c.resolved = RESOLVED_SHIFT;
        out.push_back(c);
      }
    }
  }
  return out;
}

// Rebuilt from the levels of the tokens, in token-number order. The first token found supplies the
// keyword for all, and a level that no token has gives an empty string.
std::string precedence_declaration(int prec)
{
  std::string text;
  for (int t = 1; t < ntokens; t++) {
    if (symbol_prec[t] != prec) continue;
    if (text.empty()) {
      int a = symbol_assoc[t];
      text = a == ASSOC_LEFT ? "%left" : a == ASSOC_RIGHT ? "%right" : "%nonassoc";
    }
    text += " ";
    text += symbol_name[t];
  }
  return text;
}

// Meant for resolved conflicts only, as an unresolved one would be worded as an error. Printed
// rule numbers are two below the internal ones, so internal rule 3 appears as rule 1.
std::string resolution_text(const conflict &c)
{
  int tp = symbol_prec[c.symbol], rp = rprec[c.rule2];
  std::string tok = symbol_name[c.symbol];
  std::string rule = "rule " + std::to_string(c.rule2 - 2);
  const char *kept = c.resolved == RESOLVED_SHIFT    ? "shift"
                     : c.resolved == RESOLVED_REDUCE ? "reduce"
                                                     : "error";
  std::string s = std::string("resolved as ") + kept + " by ";
  // The higher level wins outright; associativity matters only between equal levels, which then
  // share one declaration.
  if (tp == rp) {
    int a = symbol_assoc[c.symbol];
    s += precedence_declaration(tp) + ": " + tok + " and " + rule + " have the same precedence, " +
         (a == ASSOC_LEFT    ? "left associative"
          : a == ASSOC_RIGHT ? "right associative"
                             : "non-associative");
  } else if (tp > rp) {
    s += precedence_declaration(tp) + ": " + tok + " binds tighter than " + rule + " (" +
         precedence_declaration(rp) + ")";
  } else {
    s += precedence_declaration(rp) + ": " + rule + " binds tighter than " + tok + " (" +
         precedence_declaration(tp) + ")";
  }
  return s;
}
