// render.cpp: kwelgram's three outputs: the conflicts with their
// counterexamples as text, the automaton as a Graphviz graph, and the
// self-contained HTML page.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kwelgram.h"

// Renders the analysed grammar for kwelgram's commands, reading the parser generator's global
// tables and gm without changing them, so load_grammar and then build_model must have run first.
// The text, JSON and HTML writers take a conflict list from find_conflicts, run
// find_counterexample on its entries one at a time and format the result through shared helpers
// for titles, labels, derivations and precedence hints. The DOT writer makes no search: it picks
// the states to draw, then writes their boxes and edges from the state, shift and action tables.
// Rule numbers are printed two lower than their internal index, so internal rule 5 appears as 3.
static std::string conflict_title(const conflict &c)
{
  // snprintf cuts a title at 255 bytes when symbol names are very long. The colon after the state
  // number comes well before that, and print_html relies on finding it.
  char buf[256];
  if (c.resolved != RESOLVED_NONE)
    snprintf(buf, sizeof buf, "State %d: shift/reduce conflict (shift %d, reduce %d) on %s",
             c.state, c.shift_target, c.rule2 - 2, symbol_name[c.symbol]);
  else if (c.kind == CONFLICT_SR && c.shift_target < 0)
    snprintf(buf, sizeof buf, "State %d: shift/reduce conflict (accept, reduce %d) on $end",
             c.state, c.rule2 - 2);
  else if (c.kind == CONFLICT_SR)
    snprintf(buf, sizeof buf, "State %d: shift/reduce conflict (shift %d, reduce %d) on %s",
             c.state, c.shift_target, c.rule2 - 2, symbol_name[c.symbol]);
  else
    snprintf(buf, sizeof buf, "State %d: reduce/reduce conflict (reduce %d, reduce %d) on %s",
             c.state, c.rule1 - 2, c.rule2 - 2, symbol_name[c.symbol]);
  return buf;
}

// Names the first of the two competing actions, the one whose parse is in x.first. A conflict with
// accept is also labelled "Shift", since it has the kind CONFLICT_SR; only the title and the JSON
// tell accept apart, by a negative shift_target.
static std::string first_label(const conflict &c)
{
  return c.kind == CONFLICT_SR ? "Shift" : "Reduce " + std::to_string(c.rule1 - 2);
}

// The second action is a reduction by rule2 in both kinds of conflict, so no test of the kind is
// needed here.
static std::string second_label(const conflict &c)
{
  return "Reduce " + std::to_string(c.rule2 - 2);
}

// The text block of one conflict, every line indented by two spaces.
// The line that says what ended a search that found no unifying example.
static std::string stop_text(const counterexample &x, const search_options &o)
{
  // The limits quoted come from the options, while the exhausted case quotes the nodes actually
  // explored. A search with no stop reason gives an empty string, which the caller can append
  // without a test.
  char buf[200];
  if (x.stop == STOP_TIME)
    snprintf(buf, sizeof buf, "  Time limit of %g s reached before a unifying example was found.\n",
             o.time_limit);
  else if (x.stop == STOP_BUDGET)
    snprintf(buf, sizeof buf, "  Node budget of %ld reached before a unifying example was found.\n",
             o.node_budget);
  else if (x.stop == STOP_EXHAUSTED)
    snprintf(buf, sizeof buf,
             "  No unifying example within the search's bounds (all %ld nodes explored).\n",
             x.nodes);
  else
    return "";
  return buf;
}

// Formats a search result in one of three shapes. x.first belongs to the action named by
// first_label and x.second to the one named by second_label, so the two must not be swapped.
static std::string counterexample_text(const conflict &c, const counterexample &x,
                                       const search_options &o)
{
  std::string s;
  // Both parses of a unifying example cover the same sentence, so it is printed once, from
  // x.first, and only the derivations differ. This branch returns before stop_text, whose lines
  // all speak of a search without a unifying example.
  if (x.kind == CEX_UNIFYING) {
    s += "  Unifying example (one sentence, two parses: the grammar is ambiguous):\n";
    s += "    " + example_text(x.first) + "\n";
    s += "  " + first_label(c) + " derivation:\n" + derivation_text(x.first, "    ");
    s += "  " + second_label(c) + " derivation:\n" + derivation_text(x.second, "    ");
    return s;
  }
  // The reason for stopping goes before either outcome below, because a search cut short may still
  // hand back a nonunifying pair.
  s += stop_text(x, o);
  if (x.kind == CEX_NONE) {
    s += "  No counterexample found.\n";
    return s;
  }
  s += "  Nonunifying example (the two parses continue differently):\n";
  s += "  " + first_label(c) + " example:\n    " + example_text(x.first) + "\n";
  s += "  " + first_label(c) + " derivation:\n" + derivation_text(x.first, "    ");
  s += "  " + second_label(c) + " example:\n    " + example_text(x.second) + "\n";
  s += "  " + second_label(c) + " derivation:\n" + derivation_text(x.second, "    ");
  return s;
}

// The operator of a rule A : A op A or A : op A, or -1.
static int operator_of(int r)
{
  // A right side is a run of symbols in ritem starting at rrhs[r] and ended by a negative entry.
  // For expr : expr '+' expr the length is 3 and '+' is returned; for expr : '-' expr it is 2 and
  // '-' is returned. expr : '(' expr ')' has length 3 but does not start with expr, so it gives
  // -1.
  int a = rlhs[r], i = rrhs[r], len = 0;
  while (ritem[i + len] >= 0) len++;
  if (len == 3 && ritem[i] == a && ISTOKEN(ritem[i + 1]) && ritem[i + 2] == a) return ritem[i + 1];
  if (len == 2 && ISTOKEN(ritem[i]) && ritem[i + 1] == a) return ritem[i];
  return -1;
}

// When every unresolved conflict of state s is an operator rule of one
// nonterminal A (reduced) against A : A . t A or A : A . t (shifted), the
// precedence declarations that would decide them; otherwise "".
static std::string operator_suggestion(const std::vector<conflict> &list, int s)
{
  // -1 means that no unresolved conflict of the state has been seen yet. The first one sets the
  // nonterminal, and a later one that reduces to another nonterminal makes the whole suggestion
  // empty.
  int lhs = -1;
  std::vector<char> tokens(ntokens, 0);
  for (const conflict &c : list) {
    if (c.state != s || c.resolved != RESOLVED_NONE) continue;
    // One conflict that precedence between operators cannot explain, such as reduce/reduce or a
    // conflict with accept, drops the hint for the whole state, because the text claims to cover
    // every conflict in it.
    if (c.kind != CONFLICT_SR || c.shift_target < 0) return "";
    int op = operator_of(c.rule2);
    if (op < 0 || (lhs >= 0 && rlhs[c.rule2] != lhs)) return "";
    lhs = rlhs[c.rule2];
    // Checks the shift side: the closure items with the conflict token right after the dot are
    // what the shift would advance. An item is an index into ritem, so i == rrhs[r] + 1 means that
    // exactly one symbol has been passed. With expr : expr . '*' expr the dot is at offset 1, the
    // first symbol is expr and the length is 3, so it qualifies; a single item of another form
    // ends the attempt.
    for (int i : gm.closure[s]) {
      if (ritem[i] != c.symbol) continue;
      int r = rule_of(i), len = 0;
      while (ritem[rrhs[r] + len] >= 0) len++;
      if (rlhs[r] != lhs || i != rrhs[r] + 1 || ritem[rrhs[r]] != lhs ||
          !(len == 2 || (len == 3 && ritem[rrhs[r] + 2] == lhs)))
        return "";
    }
    // Both the operator of the reduced rule and the token that could be shifted need a level, so
    // both are marked. The flags also merge duplicates when several conflicts name the same token.
    tokens[op] = tokens[c.symbol] = 1;
  }
  if (lhs < 0) return "";
  std::string lines, declared;
  for (int t = 1; t < ntokens; t++) {
    if (!tokens[t]) continue;
    // A token that already has a precedence is reported with its existing declaration instead of
    // being offered a new %left line.
    if (symbol_prec[t] > 0) {
      declared += std::string(declared.empty() ? "" : ", ") + symbol_name[t] + " is in \"" +
                  precedence_declaration(symbol_prec[t]) + "\"";
      continue;
    }
    if (!lines.empty()) lines += " then ";
    // Lines come out in token number order, which says nothing about how tightly the operators
    // should bind. That is why the sentence built below presents them only as an example.
    lines += std::string("\"%left ") + symbol_name[t] + "\"";
  }
  std::string out = "Every conflict of state " + std::to_string(s) +
                    " is between operator rules of " + symbol_name[lhs] +
                    ": precedence declarations decide them, one line per level from the "
                    "loosest binding to the tightest, for example " +
                    lines +
                    "; %right instead of %left groups a chain of equal operators "
                    "to the right";
  if (!declared.empty()) out += " (" + declared + ")";
  return out + ".";
}

// Returns a null pointer when the stop code is none of the three. print_json turns that into an
// unquoted null, and print_conflicts tests x.stop before passing the name to a %s.
static const char *stop_name(int stop)
{
  return stop == STOP_TIME        ? "time limit"
         : stop == STOP_BUDGET    ? "node budget"
         : stop == STOP_EXHAUSTED ? "exhausted"
                                  : 0;
}

static void print_json(FILE *out, const std::vector<conflict> &list, const search_options &o,
                       bool stats);

void print_conflicts(FILE *out, bool with_resolved, const search_options &o, bool stats, bool json)
{
  std::vector<conflict> list = find_conflicts(with_resolved);
  if (json) {
    print_json(out, list, o, stats);
    return;
  }
  int unresolved = 0;
  bool first = true;
  for (size_t k = 0; k < list.size(); k++) {
    const conflict &c = list[k];
    // The time limit and node budget are passed whole to each conflict's search, not shared out.
    // With a limit of 5 seconds, 20 conflicts can therefore take about 100 seconds.
    counterexample x = find_counterexample(c, o.time_limit, o.node_budget);
    if (!first) fputc('\n', out);
    first = false;
    fprintf(out, "%s\n", conflict_title(c).c_str());
    if (c.resolved != RESOLVED_NONE)
      fprintf(out, "  %s\n", resolution_text(c).c_str());
    else
      unresolved++;
    fputs(counterexample_text(c, x, o).c_str(), out);
    // The suggestion closes the last block of its state.
    if (c.resolved == RESOLVED_NONE && (k + 1 == list.size() || list[k + 1].state != c.state ||
                                        list[k + 1].resolved != RESOLVED_NONE)) {
      // The whole list is passed because the hint must weigh every conflict of the state, not just
      // this one. The test above looks only at the next entry, so it depends on a state's
      // unresolved conflicts standing next to each other in the list; if they were split up, the
      // hint would be printed more than once.
      std::string hint = operator_suggestion(list, c.state);
      if (!hint.empty()) fprintf(out, "  %s\n", hint.c_str());
    }
    // Statistics go to standard error so that the report on out stays the same with or without
    // them.
    if (stats)
      fprintf(stderr, "state %d on %s: %s%s%s, %ld nodes, %.3f s\n", c.state, symbol_name[c.symbol],
              x.kind == CEX_UNIFYING      ? "unifying"
              : x.kind == CEX_NONUNIFYING ? "nonunifying"
                                          : "none",
              x.stop ? ", stopped: " : "", x.stop ? stop_name(x.stop) : "", x.nodes, x.seconds);
  }
  if (list.empty()) fprintf(out, "No conflicts.\n");
}

// ---------------------------------------------------------------------------
// JSON

static std::string json_string(const std::string &s)
{
  std::string o = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      o += '\\';
      o += (char)ch;
    } else if (ch < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", ch);
      o += buf;
    } else {
      o += (char)ch;
    }
  }
  return o + "\"";
}

// Gives the action as an object, with first choosing the side. The second side is always the
// reduction by rule2; the first is a reduction by rule1, an accept when shift_target is negative,
// or a shift.
static std::string json_action(const conflict &c, bool first)
{
  if (!first) return "{\"action\": \"reduce\", \"rule\": " + std::to_string(c.rule2 - 2) + "}";
  if (c.kind == CONFLICT_RR)
    return "{\"action\": \"reduce\", \"rule\": " + std::to_string(c.rule1 - 2) + "}";
  if (c.shift_target < 0) return "{\"action\": \"accept\"}";
  return "{\"action\": \"shift\", \"state\": " + std::to_string(c.shift_target) + "}";
}

// A derivation node: {"symbol", "rule", "children"}, a leaf only "symbol";
// the node of the conflict item has "point", the conflict point's position
// among its children.
static void json_tree(const derivation &d, int n, std::string &o)
{
  const tree_node &t = d.nodes[n];
  o += "{\"symbol\": " + json_string(symbol_name[t.symbol]);
  // A negative rule marks a leaf. A node expanded by an empty rule has a rule but no kids, so it
  // still gets a "children" array, an empty one, and can be told from a leaf.
  if (t.rule >= 0) {
    o += ", \"rule\": " + std::to_string(t.rule - 2);
    if (n == d.owner) o += ", \"point\": " + std::to_string(d.owner_pos);
    o += ", \"children\": [";
    for (size_t k = 0; k < t.kids.size(); k++) {
      if (k) o += ", ";
      json_tree(d, t.kids[k], o);
    }
    o += "]";
  }
  o += "}";
}

// The example's symbols below the start symbol and the position of the
// conflict point among them.
static void json_example(const derivation &d, std::string &o)
{
  std::vector<int> leaves;
  // Walks the tree from node 0 with an explicit stack. Kids are pushed last to first so that they
  // are popped left to right, which puts the leaves in sentence order. A node expanded by an empty
  // rule pushes nothing and so adds no symbol.
  std::vector<int> todo(1, 0);
  while (!todo.empty()) {
    int m = todo.back();
    todo.pop_back();
    if (d.nodes[m].rule < 0) {
      leaves.push_back(m);
      continue;
    }
    for (int k = (int)d.nodes[m].kids.size() - 1; k >= 0; k--) todo.push_back(d.nodes[m].kids[k]);
  }
  // Leaf 0 is the entry token, the last one $end (kept when it is the
  // terminal at the point).
  o += "\"symbols\": [";
  int n = 0;
  // Starting at 1 drops the entry token, which is why the point is written as d.dot - 1. With the
  // leaves entry, a, b, c, $end and d.dot = 3, the symbols are a, b, c and the point is 2, the
  // index of c. With d.dot = 4 the last leaf is kept and the point is 3, so the point still names
  // a listed symbol.
  for (int k = 1; k < (int)leaves.size(); k++) {
    if (k + 1 == (int)leaves.size() && k != d.dot) break;
    o += std::string(n++ ? ", " : "") + json_string(symbol_name[d.nodes[leaves[k]].symbol]);
  }
  o += "], \"point\": " + std::to_string(d.dot - 1);
}

static void json_side(const conflict &c, const derivation &d, bool first, std::string &o)
{
  o += "{\"action\": " + json_action(c, first) + ", ";
  json_example(d, o);
  o += ", \"derivation\": ";
  // The start symbol's node: the second kid of %entry%, the root's first.
  int entry = d.nodes[0].kids[0];
  json_tree(d, d.nodes[entry].kids[1], o);
  o += "}";
}

static void print_json(FILE *out, const std::vector<conflict> &list, const search_options &o,
                       bool stats)
{
  fprintf(out, "{\"states\": %d, \"rules\": %d, \"conflicts\": [", nstates, nrules - 2);
  // Each conflict is written out as soon as its search ends, so a long run shows progress. The
  // separator goes before every object but the first, which keeps a trailing comma out of the
  // array.
  for (size_t k = 0; k < list.size(); k++) {
    const conflict &c = list[k];
    counterexample x = find_counterexample(c, o.time_limit, o.node_budget);
    std::string j = k ? ",\n" : "\n";
    j += "{\"state\": " + std::to_string(c.state) +
         ", \"token\": " + json_string(symbol_name[c.symbol]) + ", \"kind\": \"" +
         (c.kind == CONFLICT_SR ? "shift/reduce" : "reduce/reduce") + "\"";
    j += ", \"actions\": [" + json_action(c, true) + ", " + json_action(c, false) + "]";
    if (c.resolved != RESOLVED_NONE) {
      // Any resolution that kept neither the shift nor the reduction is reported as "error".
      const char *kept = c.resolved == RESOLVED_SHIFT    ? "shift"
                         : c.resolved == RESOLVED_REDUCE ? "reduce"
                                                         : "error";
      j += std::string(", \"resolved\": \"") + kept +
           "\", \"resolution\": " + json_string(resolution_text(c));
    } else {
      j += ", \"resolved\": null";
    }
    j += std::string(", \"example\": \"") +
         (x.kind == CEX_UNIFYING      ? "unifying"
          : x.kind == CEX_NONUNIFYING ? "nonunifying"
                                      : "none") +
         "\", \"unifying\": " + (x.kind == CEX_UNIFYING ? "true" : "false");
    // Without a counterexample the trees in x are not read, and the "first" and "second" keys are
    // left out.
    if (x.kind != CEX_NONE) {
      j += ", \"first\": ";
      json_side(c, x.first, true, j);
      j += ", \"second\": ";
      json_side(c, x.second, false, j);
    }
    const char *stop = stop_name(x.stop);
    char buf[160];
    // A known stop reason is quoted as a string, while a missing one is written as a bare null, so
    // the quotes are chosen separately from the word.
    snprintf(buf, sizeof buf,
             ", \"search\": {\"stopped_by\": %s%s%s, \"nodes\": %ld, \"seconds\": %.3f}",
             stop ? "\"" : "", stop ? stop : "null", stop ? "\"" : "", x.nodes, x.seconds);
    j += buf;
    if (c.resolved == RESOLVED_NONE && (k + 1 == list.size() || list[k + 1].state != c.state ||
                                        list[k + 1].resolved != RESOLVED_NONE)) {
      std::string hint = operator_suggestion(list, c.state);
      if (!hint.empty()) j += ", \"suggestion\": " + json_string(hint);
    }
    j += "}";
    fputs(j.c_str(), out);
    if (stats)
      fprintf(stderr, "state %d on %s: %.3f s\n", c.state, symbol_name[c.symbol], x.seconds);
  }
  fprintf(out, "\n]}\n");
}

// ---------------------------------------------------------------------------
// Graphviz

static std::string item_text(int item)
{
  int r = rule_of(item);
  std::string s = symbol_name[rlhs[r]];
  s += " :";
  // The dot is tested before the end of the rule, so an item that points at the closing negative
  // entry still gets its dot. A finished item reads "A : b c ." and the item of an empty rule "A :
  // .".
  for (int i = rrhs[r];; i++) {
    if (i == item) s += " .";
    if (ritem[i] < 0) break;
    s += " ";
    s += symbol_name[ritem[i]];
  }
  return s;
}

// Meant for names and item text only. The "\l" line ends of a label must be added after this call,
// or their backslash would be doubled and Graphviz would print it instead of breaking the line.
static std::string dot_escape(const std::string &s)
{
  std::string o;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\';
    o += ch;
  }
  return o;
}

// Terminals of state s that are in conflict (unresolved).
static std::vector<char> conflict_symbols(int s)
{
  // The result is indexed by terminal and has ntokens entries, so callers must check that a symbol
  // is a token before looking it up. Actions removed by precedence do not set a flag.
  std::vector<char> on(ntokens, 0);
  for (parse_action *p = state_actions(s); p; p = p->next)
    if (p->suppressed == SUPPRESS_CONFLICT) on[p->symbol] = 1;
  return on;
}

// The reductions of state s grouped as the report does: the default one
// once, the others one line per rule with their terminals (a line for the
// conflict losers of a rule apart).
static std::string reduction_lines(int s, const std::vector<char> &bad)
{
  std::string out;
  std::vector<std::vector<int>> won(nrules), lost(nrules);
  std::vector<int> order;
  for (parse_action *p = state_actions(s); p; p = p->next) {
    // Besides the suppressed reductions, a reduction that wins on a conflicting terminal also goes
    // into lost, so both sides of a reduce/reduce conflict are marked "(conflict)". Those removed
    // by precedence are left out.
    if (p->action_code != ACTION_REDUCE || p->suppressed == SUPPRESS_PRECEDENCE) continue;
    // Both lists are empty only the first time a rule is met, so this keeps the order of first
    // appearance and enters a rule once.
    if (won[p->number].empty() && lost[p->number].empty()) order.push_back(p->number);
    (p->suppressed == SUPPRESS_CONFLICT || bad[p->symbol] ? lost : won)[p->number].push_back(
        p->symbol);
  }
  for (int r : order)
    for (int side = 0; side < 2; side++) {
      const std::vector<int> &ts = side ? lost[r] : won[r];
      if (ts.empty()) continue;
      std::string line;
      // The default reduction is shortened to "." for its ordinary terminals. Its conflicting ones
      // are still listed by name on a line of their own.
      if (side == 0 && r == defred[s]) {
        line = ".";
      } else {
        int col = 0;
        for (size_t k = 0; k < ts.size(); k++) {
          std::string name = symbol_name[ts[k]];
          // Wraps at about 60 characters: at column 55 a name of 8 would reach 63, so it starts a
          // new line, indented by 2. Widths are counted before escaping, because the added
          // backslashes are not shown in the picture. The col > 0 test keeps an overlong first
          // name from producing an empty line.
          if (col > 0 && col + (int)name.size() > 60) {
            line += "\\l  ";
            col = 2;
          } else if (k) {
            line += " ";
            col++;
          }
          line += dot_escape(name);
          col += (int)name.size();
        }
      }
      out += line + ": reduce " + std::to_string(r - 2) + (side ? " (conflict)" : "") + "\\l";
    }
  return out;
}

void print_dot(FILE *out, const graph_options &g)
{
  // Beyond a few dozen states the whole automaton is no picture anyone
  // reads (and takes dot hours): by default only the conflict states and
  // the states within g.depth transitions of them, either way, at most
  // MAX_AROUND new ones from each state (the box counts the others), with
  // the transitions of the states inside the depth.
  const int MAX_AROUND = 8;
  // drawn says that a state gets a box, inner that its neighbours were expanded too. Both start as
  // 1 for the full picture and are cleared only when a partial one is made, which takes more than
  // 40 states and no --all.
  std::vector<char> drawn(nstates, 1), inner(nstates, 1);
  std::vector<int> hidden(nstates, 0);
  int ndrawn = nstates;
  bool part = !g.all && nstates > 40;
  if (part) {
    drawn.assign(nstates, 0);
    inner.assign(nstates, 0);
    std::vector<int> layer;
    for (int s = 0; s < nstates; s++) {
      std::vector<char> bad = conflict_symbols(s);
      for (char b : bad)
        if (b) {
          layer.push_back(s);
          break;
        }
    }
    // A large automaton without unresolved conflicts is drawn around state 0 instead, so the graph
    // is never empty.
    if (layer.empty()) layer.push_back(0);
    for (int s : layer) drawn[s] = 1;
    // Expands breadth first, one layer for each unit of depth. The states of the last layer are
    // drawn but never become inner; at depth 0 no state does, and the transitions then appear only
    // as text in the boxes.
    for (int d = 0; d < g.depth && !layer.empty(); d++) {
      std::vector<int> next;
      for (int s : layer) {
        inner[s] = 1;
        std::vector<int> around = gm.preds[s];
        shifts *sp = shift_table[s];
        for (int k = 0; sp && k < sp->nshifts; k++) around.push_back(sp->shift[k]);
        // A state can be both a predecessor and a successor, so duplicates are removed before
        // counting. Sorting also makes the choice repeatable: the lowest-numbered neighbours are
        // taken first.
        std::sort(around.begin(), around.end());
        around.erase(std::unique(around.begin(), around.end()), around.end());
        int added = 0;
        for (int q : around) {
          // Neighbours already drawn do not use up the allowance. A state with 12 undrawn
          // neighbours adds 8 and counts 4 as hidden.
          if (drawn[q]) continue;
          if (added == MAX_AROUND) {
            hidden[s]++;
            continue;
          }
          // Marking the state as drawn at once keeps it from being queued again by another state
          // of the same layer.
          drawn[q] = 1, next.push_back(q), added++;
        }
      }
      layer.swap(next);
    }
    ndrawn = 0;
    for (char c : drawn) ndrawn += c;
  }
  fprintf(out, "digraph automaton {\n  rankdir=LR;\n  node [shape=box, fontname=\"monospace\"];\n");
  if (part)
    fprintf(out,
            "  label=\"%d of %d states: the conflict states and their neighbours to depth %d "
            "(kwelgram graph --all draws every state)\";\n  labelloc=t;\n",
            ndrawn, nstates, g.depth);
  // Each state's transitions: edges, or in a partial picture past
  // MAX_AROUND edges (those on conflicting terminals always drawn) and to
  // states not drawn, a line of its box.
  std::string edges;
  // Boxes are written during the loop and edges are collected in a string, so the file lists the
  // nodes before the edges between them.
  for (int s = 0; s < nstates; s++) {
    if (!drawn[s]) continue;
    std::vector<char> bad = conflict_symbols(s);
    bool any = false;
    for (char b : bad) any = any || b;
    std::string label = "state " + std::to_string(s) + "\\l";
    core *k = state_table[s];
    for (int i = 0; i < k->nitems; i++) label += dot_escape(item_text(k->items[i])) + "\\l";
    label += reduction_lines(s, bad);
    if (s == final_state) label += "$end: accept\\l";
    shifts *sp = shift_table[s];
    std::string rest;
    int nedges = 0, col = 0;
    for (int j = 0; sp && j < sp->nshifts; j++) {
      int q = sp->shift[j], x = accessing_symbol[q];
      bool term = ISTOKEN(x);
      // In a partial picture an edge needs both ends drawn and at least one of them inner, so two
      // states of the outermost layer are not joined. The term test must come before bad[x],
      // because bad has no entries for nonterminals. After 8 edges a further ordinary transition
      // becomes text such as "expr 17", while one on a conflicting terminal is still drawn.
      if (!part ||
          (drawn[q] && (inner[s] || inner[q]) && ((term && bad[x]) || nedges < MAX_AROUND))) {
        nedges++;
        char buf[64];
        snprintf(buf, sizeof buf, "  s%d -> s%d [label=\"", s, q);
        edges += buf + dot_escape(symbol_name[x]) + "\"" + (term ? "" : ", style=dashed") +
                 (term && bad[x] ? ", color=red, fontcolor=red" : "") + "];\n";
        continue;
      }
      std::string piece = std::string(symbol_name[x]) + " " + std::to_string(q);
      if (col > 0 && col + (int)piece.size() > 60) {
        rest += "\\l  ";
        col = 2;
      } else if (col > 0) {
        rest += ", ";
        col += 2;
      }
      rest += dot_escape(piece);
      col += (int)piece.size();
    }
    if (!rest.empty()) label += "not drawn: " + rest + "\\l";
    if (hidden[s]) label += "(" + std::to_string(hidden[s]) + " more neighbours not drawn)\\l";
    fprintf(out, "  s%d [label=\"%s\"%s];\n", s, label.c_str(),
            any ? ", color=red, style=filled, fillcolor=\"#ffe0e0\"" : "");
  }
  fputs(edges.c_str(), out);
  fprintf(out, "}\n");
}

// ---------------------------------------------------------------------------
// HTML

static std::string h(const std::string &s)
{
  std::string o;
  for (char ch : s) {
    if (ch == '<')
      o += "&lt;";
    else if (ch == '>')
      o += "&gt;";
    else if (ch == '&')
      o += "&amp;";
    else if (ch == '"')
      o += "&quot;";
    else
      o += ch;
  }
  return o;
}

// The target must match the id that print_html gives to each state's section, "state-" and the
// number.
static std::string state_link(int s)
{
  return "<a href=\"#state-" + std::to_string(s) + "\">" + std::to_string(s) + "</a>";
}

// Expects a bit set that covers ntokens terminals, such as one row of gm.words words from the
// FIRST tables.
static std::string terminal_set(const uint32_t *set)
{
  std::string s;
  for (int t = 0; t < ntokens; t++)
    if (set_has(set, t)) {
      // Appended piece by piece: the one-expression form trips a false
      // -Wrestrict of GCC 12.
      if (!s.empty()) s += ' ';
      s += symbol_name[t];
    }
  return s;
}

// The class and id names here must match those print_html writes. The same highlight is set for
// :target and for .current, so a linked state is marked by the browser even if the script does not
// run.
static const char page_style[] =
    "body{font-family:sans-serif;margin:1em 2em;}"
    "pre,code,td.m{font-family:monospace;}"
    "section.state{border:1px solid #ccc;margin:.5em 0;padding:.3em .8em;}"
    "section.state:target,section.state.current{background:#fff6c0;}"
    "section.state.conflicted{border-color:#c00;}"
    "#conflicts li{background:#ffe0e0;border-left:6px solid #c00000;margin:.4em 0;padding:.3em "
    ".6em;"
    "list-style:none;}"
    "#conflicts li.resolved{background:#e8f0ff;border-left-color:#3060c0;}"
    "#conflicts pre{overflow-x:auto;max-width:100%;}"
    "table{border-collapse:collapse;}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left;}";

// The page's script: marks the state a link or the address names, and
// records on the body that it ran (data-ready) and where it landed.
static const char page_script[] =
    "(function(){\n"
    "function land(){\n"
    "  var id=decodeURIComponent(location.hash.slice(1));\n"
    "  var old=document.querySelectorAll('section.state.current');\n"
    "  for(var i=0;i<old.length;i++)old[i].classList.remove('current');\n"
    "  var el=id?document.getElementById(id):null;\n"
    "  if(el){el.classList.add('current');el.scrollIntoView();\n"
    "    document.body.setAttribute('data-landed',id);\n"
    "    "
    "document.body.setAttribute('data-top',String(Math.round(el.getBoundingClientRect().top)));}\n"
    "}\n"
    "window.addEventListener('hashchange',land);\n"
    "land();\n"
    "document.body.setAttribute('data-ready','1');\n"
    "})();\n";

// Builds the whole page in one string and writes it at the end, so nothing reaches out while the
// searches run. main detects a failed write when it closes the file.
void print_html(FILE *out, const char *grammar_name, const search_options &o, bool search_resolved)
{
  std::string p;
  p += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>" + h(grammar_name) +
       ": grammar report</title>\n<style>" + page_style + "</style></head>\n<body>\n";
  p += "<h1>" + h(grammar_name) + "</h1>\n";
  p += "<p>" + std::to_string(ntokens) + " terminals, " + std::to_string(nvars) +
       " nonterminals, " + std::to_string(nrules - 2) + " grammar rules, " +
       std::to_string(nstates) + " states.</p>\n";

  // Conflicts first: they are what the page is for.
  std::vector<conflict> list = find_conflicts(true);
  int unresolved = 0;
  for (const conflict &c : list) unresolved += c.resolved == RESOLVED_NONE;
  p += "<h2>Conflicts</h2>\n<ul id=\"conflicts\">\n";
  std::string decisions;
  for (size_t k = 0; k < list.size(); k++) {
    const conflict &c = list[k];
    // By default resolved conflicts cost no search. Their rows are gathered in decisions during
    // this one pass and appear as a table after the conflict list.
    if (c.resolved != RESOLVED_NONE && !search_resolved) {
      // A row of the table of decisions, no search.
      decisions += "<tr><td>" + state_link(c.state) + "</td><td class=\"m\">" +
                   h(symbol_name[c.symbol]) + "</td><td>shift " + state_link(c.shift_target) +
                   ", reduce <a href=\"#rule-" + std::to_string(c.rule2 - 2) + "\">" +
                   std::to_string(c.rule2 - 2) + "</a></td><td>" + h(resolution_text(c)) +
                   "</td></tr>\n";
      continue;
    }
    counterexample x = find_counterexample(c, o.time_limit, o.node_budget);
    // The title is cut at its first colon so that its plain "State N" can be replaced by a linked
    // one. The link is added outside h, which would escape it.
    p += std::string("<li class=\"") + (c.resolved != RESOLVED_NONE ? "resolved" : "conflict") +
         "\"><b>State " + state_link(c.state) + "</b>" +
         h(conflict_title(c).substr(conflict_title(c).find(':'))) + "\n";
    if (c.resolved != RESOLVED_NONE) p += "<br>" + h(resolution_text(c)) + "\n";
    std::string hint;
    if (c.resolved == RESOLVED_NONE && (k + 1 == list.size() || list[k + 1].state != c.state ||
                                        list[k + 1].resolved != RESOLVED_NONE))
      hint = operator_suggestion(list, c.state);
    p += "<pre>" + h(counterexample_text(c, x, o)) + "</pre>" +
         (hint.empty() ? "" : "<p class=\"hint\">" + h(hint) + "</p>") + "</li>\n";
  }
  if (list.empty()) p += "<li class=\"resolved\">No conflicts.</li>\n";
  p += "</ul>\n<p>" + std::to_string(unresolved) + " unresolved conflicts.</p>\n";
  if (!decisions.empty())
    p += "<h2>Precedence decisions</h2>\n<p>Conflicts that precedence declarations decided "
         "(kwelgram html --search-resolved gives each a counterexample).</p>\n"
         "<table id=\"decisions\"><tr><th>State</th><th>Token</th><th>Actions</th>"
         "<th>Decision</th></tr>\n" +
         decisions + "</table>\n";

  p += "<h2>Rules</h2>\n<table id=\"rules\"><tr><th>Rule</th><th>Production</th>"
       "<th>Nullable</th><th>FIRST</th></tr>\n";
  // Starts at 2 because the rules below that are not part of the printed numbering. The row ids
  // use the reduced number, so internal rule 5 has the id rule-3, and the links made elsewhere on
  // the page subtract 2 as well.
  for (int r = 2; r < nrules; r++) {
    std::string prod = symbol_name[rlhs[r]];
    prod += " :";
    for (int i = rrhs[r]; ritem[i] >= 0; i++) prod += std::string(" ") + symbol_name[ritem[i]];
    // item_first holds one row of gm.words words per position in ritem, so the row at the start of
    // a right side is the FIRST set of the whole right side. With 2 words per row and rrhs[r] = 10
    // it begins at word 20. The cast comes before the multiplication so that the product is
    // computed in size_t, not int.
    const uint32_t *f = &gm.item_first[(size_t)rrhs[r] * gm.words];
    p += "<tr id=\"rule-" + std::to_string(r - 2) + "\"><td>" + std::to_string(r - 2) +
         "</td><td class=\"m\">" + h(prod) + "</td><td>" +
         (gm.item_nullable[rrhs[r]] ? "yes" : "no") + "</td><td class=\"m\">" + h(terminal_set(f)) +
         "</td></tr>\n";
  }
  p += "</table>\n<h2>Nonterminals</h2>\n<table><tr><th>Symbol</th><th>Nullable</th>"
       "<th>FIRST</th></tr>\n";
  for (int a = start_symbol; a < nsyms; a++)
    p += "<tr><td class=\"m\">" + h(symbol_name[a]) + "</td><td>" + (nullable[a] ? "yes" : "no") +
         "</td><td class=\"m\">" + h(terminal_set(&gm.first[(size_t)a * gm.words])) +
         "</td></tr>\n";
  p += "</table>\n<h2>States</h2>\n";
  for (int s = 0; s < nstates; s++) {
    std::vector<char> bad = conflict_symbols(s);
    bool any = false;
    for (char b : bad) any = any || b;
    p += "<section class=\"state" + std::string(any ? " conflicted" : "") + "\" id=\"state-" +
         std::to_string(s) + "\"><h3>State " + std::to_string(s) + "</h3>\n<pre>";
    // The closure holds the kernel items too. Those found in the state's own item list are
    // indented with spaces, and the ones added by the closure are marked "+".
    for (int item : gm.closure[s]) {
      bool kernel = false;
      for (int i = 0; i < state_table[s]->nitems; i++)
        kernel = kernel || state_table[s]->items[i] == item;
      p += (kernel ? "  " : "+ ") + h(item_text(item)) + "  (" + std::to_string(rule_of(item) - 2) +
           ")\n";
    }
    p += "</pre>\n<ul>\n";
    if (s == final_state) p += "<li>$end: accept</li>\n";
    // Unlike the graph, the page also lists actions removed by precedence, with a note saying why
    // they do not apply. The number field is a state for a shift and a rule for a reduction, so
    // action_code must be tested before it is used.
    for (parse_action *a = state_actions(s); a; a = a->next) {
      std::string what;
      if (a->action_code == ACTION_SHIFT)
        what = "shift, go to state " + state_link(a->number);
      else
        what = "reduce by <a href=\"#rule-" + std::to_string(a->number - 2) + "\">rule " +
               std::to_string(a->number - 2) + "</a>";
      const char *note = a->suppressed == SUPPRESS_CONFLICT     ? " (loses a conflict)"
                         : a->suppressed == SUPPRESS_PRECEDENCE ? " (removed by precedence)"
                                                                : "";
      p += "<li>" + h(symbol_name[a->symbol]) + ": " + what + note + "</li>\n";
    }
    // Zero means that the state has no default reduction. The test is on the internal number,
    // since rule 2 is a real rule that prints as 0.
    if (defred[s]) p += "<li>default: reduce by rule " + std::to_string(defred[s] - 2) + "</li>\n";
    // The actions above cover terminals only, so the moves on nonterminals are taken from the
    // shift table. That table may be null for a state without transitions.
    shifts *sp = shift_table[s];
    for (int k = 0; sp && k < sp->nshifts; k++) {
      int q = sp->shift[k];
      if (ISVAR(accessing_symbol[q]))
        p += "<li>" + h(symbol_name[accessing_symbol[q]]) + ": go to state " + state_link(q) +
             "</li>\n";
    }
    p += "</ul></section>\n";
  }
  p += "<script>\n";
  p += page_script;
  p += "</script>\n</body></html>\n";
  fputs(p.c_str(), out);
}
