// report.cpp: the automaton part of the report file (-v), written after
// the rule listing: every state with its kernel, empty rules, actions and
// gotos, then the rules never reduced, the conflicts per state and the
// summary counts. Reads the automaton, the action lists, defred and the
// conflict counts; rule numbers are shown as in the tables (internal - 2).
#include "automaton.h"

#include <stdlib.h>
#include <string.h>

// The rule listing at the head of the report (with -v).
void print_grammar(void)
{
  // Needs the packed arrays, so reader() calls it after pack_grammar.
  if (!vflag || verbose_file == 0) return;
  FILE *f = verbose_file;
  int k = 1;
  size_t spacing = 0;
  for (int i = 2; i < nrules; ++i) {
    GEN_ASSERT(rlhs[i] >= start_symbol && rlhs[i] < nsyms);
    // rlhs[1] is 0 and rlhs[2] is start_symbol, so the first rule printed always gets its
    // left-hand side and sets spacing.
    if (rlhs[i] != rlhs[i - 1]) {
      if (i != 2) fprintf(f, "\n");
      fprintf(f, "%4d  %s :", i - 2, symbol_name[rlhs[i]]);
      // Puts the "|" of later alternatives under the colon: for "expr", 5 blanks stand for the
      // name and the space after it.
      spacing = strlen(symbol_name[rlhs[i]]) + 1;
    } else {
      fprintf(f, "%4d  ", i - 2);
      for (size_t s = 0; s < spacing; ++s) putc(' ', f);
      putc('|', f);
    }
    // k runs through ritem across all rules without being reset; this holds only while the rules
    // lie there in number order without gaps.
    GEN_ASSERT(k == rrhs[i]);
    while (ritem[k] >= 0) {
      GEN_ASSERT(ritem[k] < nsyms);
      fprintf(f, " %s", symbol_name[ritem[k]]);
      ++k;
    }
    GEN_ASSERT(ritem[k] == -i);
    ++k;
    putc('\n', f);
  }
}

// ---------------------------------------------------------------------------
// States

static rule_no *null_rules; // [nrules + 1] scratch of print_nulls

// Relies on the actions of one symbol being adjacent in the list. The first one not removed by
// precedence is remembered as the winner, and each later one marked SUPPRESS_CONFLICT is reported
// against it.
static void print_conflicts(state_no state)
{
  // No symbol has number -1, so the first action kept always opens a new group.
  int symbol = -1, act = 0, number = 0;
  for (parse_action *p = state_actions(state); p; p = p->next) {
    if (p->suppressed == SUPPRESS_PRECEDENCE) continue;
    if (p->symbol != symbol) {
      symbol = p->symbol;
      number = p->number;
      act = p->action_code;
    } else if (p->suppressed == SUPPRESS_CONFLICT) {
      if (state == final_state && symbol == 0) {
        fprintf(verbose_file, "%d: shift/reduce conflict (accept, reduce %d) on $end\n", state,
                p->number - 2);
      } else if (act == ACTION_SHIFT) {
        // A shift's number is a state and is printed as it is; a reduce's number is a rule and is
        // lowered by 2, so internal rule 7 appears as 5.
        fprintf(verbose_file, "%d: shift/reduce conflict (shift %d, reduce %d) on %s\n", state,
                number, p->number - 2, symbol_name[symbol]);
      } else {
        fprintf(verbose_file, "%d: reduce/reduce conflict (reduce %d, reduce %d) on %s\n", state,
                number - 2, p->number - 2, symbol_name[symbol]);
      }
    }
  }
}

static void print_core(state_no state)
{
  core *statep = state_table[state];
  for (int i = 0; i < statep->nitems; i++) {
    item_no item = statep->items[i];
    GEN_ASSERT(item >= 0 && item < nitems);
    // An item is a position in ritem, and scanning on to the negative marker tells which rule it
    // belongs to. Item 2 stops at ritem[3] = -2, giving rule 2, printed as "$accept : %entry% .
    // $end  (0)".
    item_no sp = item;
    while (ritem[sp] >= 0) sp++;
    rule_no rule = (rule_no)-ritem[sp];
    GEN_ASSERT(rule >= 2 && rule < nrules);
    fprintf(verbose_file, "\t%s : ", symbol_name[rlhs[rule]]);
    for (int k = rrhs[rule]; k < item; k++) fprintf(verbose_file, "%s ", symbol_name[ritem[k]]);
    putc('.', verbose_file);
    for (int k = item; ritem[k] >= 0; k++) fprintf(verbose_file, " %s", symbol_name[ritem[k]]);
    fprintf(verbose_file, "  (%d)\n", rule - 2);
  }
}

// Empty rules with a reduce action not removed by precedence, increasing.
static void print_nulls(state_no state)
{
  int nnulls = 0;
  for (parse_action *p = state_actions(state); p; p = p->next) {
    if (p->action_code != ACTION_REDUCE || p->suppressed == SUPPRESS_PRECEDENCE) continue;
    rule_no i = p->number;
    GEN_ASSERT(i >= 2 && i < nrules);
    // An empty rule occupies just its end marker, so the next rule starts one position later.
    if (rrhs[i] + 1 != rrhs[i + 1]) continue;
    int j = 0;
    while (j < nnulls && i > null_rules[j]) j++;
    // Insertion into a sorted list without duplicates, since one rule may be reduced on several
    // symbols: 9, 5, 9 leaves 5, 9. Each rule is held at most once, so nrules + 1 slots suffice.
    if (j == nnulls) {
      null_rules[nnulls++] = i;
    } else if (i != null_rules[j]) {
      for (int k = nnulls; k > j; k--) null_rules[k] = null_rules[k - 1];
      null_rules[j] = i;
      nnulls++;
    }
  }
  for (int i = 0; i < nnulls; i++) {
    rule_no j = null_rules[i];
    fprintf(verbose_file, "\t%s : .  (%d)\n", symbol_name[rlhs[j]], j - 2);
  }
  fprintf(verbose_file, "\n");
}

// Shifts that lost to precedence or to a conflict are left out; the number printed is the target
// state.
static void print_shifts(parse_action *p)
{
  for (; p; p = p->next)
    if (p->action_code == ACTION_SHIFT && p->suppressed == SUPPRESS_NONE)
      fprintf(verbose_file, "\t%s  shift %d\n", symbol_name[p->symbol], p->number);
}

// Prints the default rule once, on the "." line, instead of once per symbol. If reductions exist
// but defrule is 0, they are listed by symbol and no "." line follows.
static void print_reductions(parse_action *p, rule_no defrule)
{
  int anyreds = 0;
  for (parse_action *q = p; q; q = q->next)
    if (q->action_code == ACTION_REDUCE && q->suppressed != SUPPRESS_PRECEDENCE) {
      anyreds = 1;
      break;
    }
  if (!anyreds) {
    fprintf(verbose_file, "\t.  error\n");
    return;
  }
  for (; p; p = p->next)
    if (p->action_code == ACTION_REDUCE && p->number != defrule && p->suppressed == SUPPRESS_NONE)
      fprintf(verbose_file, "\t%s  reduce %d\n", symbol_name[p->symbol], p->number - 2);
  if (defrule > 0) fprintf(verbose_file, "\t.  reduce %d\n", defrule - 2);
}

// Reads shift_table without a null check, so the caller must first make sure that the state has
// shifts.
static void print_gotos(state_no stateno)
{
  putc('\n', verbose_file);
  shifts *sp = shift_table[stateno];
  for (int i = 0; i < sp->nshifts; i++) {
    state_no k = sp->shift[i];
    GEN_ASSERT(k >= 0 && k < nstates);
    symbol_no as = accessing_symbol[k];
    if (ISVAR(as)) fprintf(verbose_file, "\t%s  goto %d\n", symbol_name[as], k);
  }
}

static void print_actions(state_no stateno)
{
  if (stateno == final_state) fprintf(verbose_file, "\t$end  accept\n");
  parse_action *p = state_actions(stateno);
  // A state without actions gets no reduction lines, not even ". error".
  if (p) {
    print_shifts(p);
    print_reductions(p, defred[stateno]);
  }
  shifts *sp = shift_table[stateno];
  // Looks at the last shift alone, so it relies on transitions on nonterminals coming after those
  // on tokens.
  if (sp && sp->nshifts > 0 && ISVAR(accessing_symbol[sp->shift[sp->nshifts - 1]]))
    print_gotos(stateno);
}

static void print_state(state_no state)
{
  GEN_ASSERT(state >= 0 && state < nstates);
  if (state) fprintf(verbose_file, "\n\n");
  // Conflicts go above the state's heading, and only when a count is nonzero, which saves walking
  // the actions of other states.
  if (SRconflicts[state] || RRconflicts[state]) print_conflicts(state);
  fprintf(verbose_file, "state %d\n", state);
  print_core(state);
  print_nulls(state);
  print_actions(state);
}

static void log_unused(void)
{
  fprintf(verbose_file, "\n\nRules never reduced:\n");
  // Starts at 3 to leave out the built-in $accept rule, number 2.
  for (int i = 3; i < nrules; i++) {
    if (rules_used[i]) continue;
    fprintf(verbose_file, "\t%s :", symbol_name[rlhs[i]]);
    for (int k = rrhs[i]; ritem[k] >= 0; k++) fprintf(verbose_file, " %s", symbol_name[ritem[k]]);
    fprintf(verbose_file, "  (%d)\n", i - 2);
  }
}

// Gives counts per state, while print_conflicts names the rules and symbols involved.
static void log_conflicts(void)
{
  fprintf(verbose_file, "\n\n");
  for (int i = 0; i < nstates; i++) {
    if (!SRconflicts[i] && !RRconflicts[i]) continue;
    fprintf(verbose_file, "State %d contains ", i);
    if (SRconflicts[i] == 1)
      fprintf(verbose_file, "1 shift/reduce conflict");
    else if (SRconflicts[i] > 1)
      fprintf(verbose_file, "%d shift/reduce conflicts", SRconflicts[i]);
    if (SRconflicts[i] && RRconflicts[i]) fprintf(verbose_file, ", ");
    if (RRconflicts[i] == 1)
      fprintf(verbose_file, "1 reduce/reduce conflict");
    else if (RRconflicts[i] > 1)
      fprintf(verbose_file, "%d reduce/reduce conflicts", RRconflicts[i]);
    fprintf(verbose_file, ".\n");
  }
}

void verbose(void)
{
  if (!vflag || !verbose_file) return;
  // Shared by all print_nulls calls, so it must exist before the first print_state and is released
  // after the last.
  null_rules = (rule_no *)allocate((unsigned)((nrules + 1) * sizeof(rule_no)));
  // The form feed separates the states from the rule listing that print_grammar wrote to the same
  // file earlier.
  fprintf(verbose_file, "\f\n");
  for (int i = 0; i < nstates; i++) print_state(i);
  free(null_rules);
  null_rules = 0;
  if (nunused) log_unused();
  if (SRtotal || RRtotal) log_conflicts();
  // The totals include the built-in symbols: $end among the terminals, $accept and %entry% among
  // the nonterminals.
  fprintf(verbose_file, "\n\n%d terminals, %d nonterminals\n", ntokens, nvars);
  // Subtracting 2 drops the unused rule slots 0 and 1 but still counts the $accept rule, shown as
  // rule 0.
  fprintf(verbose_file, "%d grammar rules, %d states\n", nrules - 2, nstates);
}
