// render.cpp: kwelgram's three outputs: the conflicts with their
// counterexamples as text, the automaton as a Graphviz graph, and the
// self-contained HTML page.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kwelgram.h"

static std::string conflict_title(const conflict &c)
{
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

static std::string first_label(const conflict &c)
{
  return c.kind == CONFLICT_SR ? "Shift" : "Reduce " + std::to_string(c.rule1 - 2);
}

static std::string second_label(const conflict &c)
{
  return "Reduce " + std::to_string(c.rule2 - 2);
}

// The text block of one conflict, every line indented by two spaces.
// The line that says what ended a search that found no unifying example.
static std::string stop_text(const counterexample &x, const search_options &o)
{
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

static std::string counterexample_text(const conflict &c, const counterexample &x,
                                       const search_options &o)
{
  std::string s;
  if (x.kind == CEX_UNIFYING) {
    s += "  Unifying example (one sentence, two parses: the grammar is ambiguous):\n";
    s += "    " + example_text(x.first) + "\n";
    s += "  " + first_label(c) + " derivation:\n" + derivation_text(x.first, "    ");
    s += "  " + second_label(c) + " derivation:\n" + derivation_text(x.second, "    ");
    return s;
  }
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

static const char *stop_name(int stop)
{
  return stop == STOP_TIME        ? "time limit"
         : stop == STOP_BUDGET    ? "node budget"
         : stop == STOP_EXHAUSTED ? "exhausted"
                                  : 0;
}

void print_conflicts(FILE *out, bool with_resolved, const search_options &o, bool stats)
{
  std::vector<conflict> list = find_conflicts(with_resolved);
  int unresolved = 0;
  bool first = true;
  for (const conflict &c : list) {
    counterexample x = find_counterexample(c, o.time_limit, o.node_budget);
    if (!first) fputc('\n', out);
    first = false;
    fprintf(out, "%s\n", conflict_title(c).c_str());
    if (c.resolved != RESOLVED_NONE)
      fprintf(out, "  %s\n", resolution_text(c).c_str());
    else
      unresolved++;
    fputs(counterexample_text(c, x, o).c_str(), out);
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
// Graphviz

static std::string item_text(int item)
{
  int r = rule_of(item);
  std::string s = symbol_name[rlhs[r]];
  s += " :";
  for (int i = rrhs[r];; i++) {
    if (i == item) s += " .";
    if (ritem[i] < 0) break;
    s += " ";
    s += symbol_name[ritem[i]];
  }
  return s;
}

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
  std::vector<char> on(ntokens, 0);
  for (parse_action *p = state_actions(s); p; p = p->next)
    if (p->suppressed == SUPPRESS_CONFLICT) on[p->symbol] = 1;
  return on;
}

void print_dot(FILE *out)
{
  fprintf(out, "digraph automaton {\n  rankdir=LR;\n  node [shape=box, fontname=\"monospace\"];\n");
  for (int s = 0; s < nstates; s++) {
    std::vector<char> bad = conflict_symbols(s);
    bool any = false;
    for (char b : bad) any = any || b;
    std::string label = "state " + std::to_string(s) + "\\l";
    core *k = state_table[s];
    for (int i = 0; i < k->nitems; i++) label += dot_escape(item_text(k->items[i])) + "\\l";
    for (parse_action *p = state_actions(s); p; p = p->next) {
      if (p->action_code != ACTION_REDUCE || p->suppressed == SUPPRESS_PRECEDENCE) continue;
      label += dot_escape(std::string(symbol_name[p->symbol]) + ": reduce " +
                          std::to_string(p->number - 2) + (bad[p->symbol] ? " (conflict)" : "")) +
               "\\l";
    }
    if (s == final_state) label += "$end: accept\\l";
    fprintf(out, "  s%d [label=\"%s\"%s];\n", s, label.c_str(),
            any ? ", color=red, style=filled, fillcolor=\"#ffe0e0\"" : "");
  }
  for (int s = 0; s < nstates; s++) {
    shifts *sp = shift_table[s];
    if (!sp) continue;
    std::vector<char> bad = conflict_symbols(s);
    for (int k = 0; k < sp->nshifts; k++) {
      int q = sp->shift[k], x = accessing_symbol[q];
      bool term = ISTOKEN(x);
      fprintf(out, "  s%d -> s%d [label=\"%s\"%s%s];\n", s, q, dot_escape(symbol_name[x]).c_str(),
              term ? "" : ", style=dashed", term && bad[x] ? ", color=red, fontcolor=red" : "");
    }
  }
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

static std::string state_link(int s)
{
  return "<a href=\"#state-" + std::to_string(s) + "\">" + std::to_string(s) + "</a>";
}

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

void print_html(FILE *out, const char *grammar_name, const search_options &o)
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
  for (const conflict &c : list) {
    counterexample x = find_counterexample(c, o.time_limit, o.node_budget);
    p += std::string("<li class=\"") + (c.resolved != RESOLVED_NONE ? "resolved" : "conflict") +
         "\"><b>State " + state_link(c.state) + "</b>" +
         h(conflict_title(c).substr(conflict_title(c).find(':'))) + "\n";
    if (c.resolved != RESOLVED_NONE) p += "<br>" + h(resolution_text(c)) + "\n";
    p += "<pre>" + h(counterexample_text(c, x, o)) + "</pre></li>\n";
  }
  if (list.empty()) p += "<li class=\"resolved\">No conflicts.</li>\n";
  p += "</ul>\n<p>" + std::to_string(unresolved) + " unresolved conflicts.</p>\n";

  p += "<h2>Rules</h2>\n<table id=\"rules\"><tr><th>Rule</th><th>Production</th>"
       "<th>Nullable</th><th>FIRST</th></tr>\n";
  for (int r = 2; r < nrules; r++) {
    std::string prod = symbol_name[rlhs[r]];
    prod += " :";
    for (int i = rrhs[r]; ritem[i] >= 0; i++) prod += std::string(" ") + symbol_name[ritem[i]];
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
    for (int item : gm.closure[s]) {
      bool kernel = false;
      for (int i = 0; i < state_table[s]->nitems; i++)
        kernel = kernel || state_table[s]->items[i] == item;
      p += (kernel ? "  " : "+ ") + h(item_text(item)) + "  (" + std::to_string(rule_of(item) - 2) +
           ")\n";
    }
    p += "</pre>\n<ul>\n";
    if (s == final_state) p += "<li>$end: accept</li>\n";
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
    if (defred[s]) p += "<li>default: reduce by rule " + std::to_string(defred[s] - 2) + "</li>\n";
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
