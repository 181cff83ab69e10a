// kwelgram.h: the grammar analysis behind kwelgram.
//
// kwelgram reads a grammar with kwelyacc's own phases (reader, lr0, lalr,
// make_parser from kwelyacc_lib), so its states, actions and conflicts are
// exactly those of kwelyacc's report. On top of them this file's model adds
// what the counterexample search and the renderers need:
//   - the closure of every state (kernel and predicted items), numbered as
//     state-items: a state-item is one item of one state's closure;
//   - a dense goto table and each state's predecessors;
//   - FIRST sets of symbols and of rule suffixes, and the cheapest
//     derivations of the empty string and of a string starting with a given
//     terminal;
//   - the conflicts of the report and the conflicts precedence resolved.
// Everything lives until the process exits.
#ifndef KWELGRAM_H
#define KWELGRAM_H

#include <stdint.h>

#include <string>
#include <vector>

#include "automaton.h"

// ---------------------------------------------------------------------------
// Model (analysis.cpp)

struct grammar_model {
  int nstates = 0;
  std::vector<std::vector<int>> closure; // [state] items, increasing
  std::vector<int> si_base;              // [state] first state-item number
  int nsi = 0;                           // state-items in all
  std::vector<short> go;                 // [state * nsyms + symbol] target or -1
  std::vector<std::vector<int>> preds;   // [state] states with a transition into it
  std::vector<short> item_rule;          // [nitems] rule of each item
  int words = 0;                         // words of a terminal set
  std::vector<uint32_t> first;           // [symbol * words] FIRST of each symbol
  std::vector<uint32_t> item_first;      // [item * words] FIRST of ritem[item..]
  std::vector<char> item_nullable;       // [item] ritem[item..] derives empty
  std::vector<short> eps_rule;           // [symbol] rule of the cheapest empty derivation
  std::vector<int> tcost;                // [nonterminal * ntokens + t] cheapest t-first cost
  std::vector<short> trule;              // rule of that derivation
  std::vector<short> tpos;               // position in its rhs of the symbol that begins with t
  std::vector<int> si_parent;            // shortest path from the start over state-items
  std::vector<int> si_state;             // [state-item] its state
};

extern grammar_model gm;

// Reads the grammar file and runs kwelyacc's phases up to the actions;
// grammar errors end the run with kwelyacc's messages and status.
void load_grammar(const char *path);
void build_model(void);

int state_item(int state, int item); // number of (state, item), or -1
inline bool set_has(const uint32_t *set, int t) { return (set[t >> 5] >> (t & 31)) & 1u; }
inline int rule_of(int item) { return gm.item_rule[item]; }
inline bool is_complete(int item) { return ritem[item] < 0; }
std::string symbol_text(int symbol); // as the report prints it

// ---------------------------------------------------------------------------
// Conflicts (analysis.cpp)

#define CONFLICT_SR 1
#define CONFLICT_RR 2

#define RESOLVED_NONE 0   // an unresolved conflict of the report
#define RESOLVED_SHIFT 1  // precedence kept the shift
#define RESOLVED_REDUCE 2 // precedence kept the reduction
#define RESOLVED_ERROR 3  // %nonassoc: both removed

struct conflict {
  int state;
  int symbol;       // terminal
  int kind;         // CONFLICT_SR or CONFLICT_RR
  int shift_target; // SR: target state of the shift
  int rule1;        // RR: the rule that wins (smaller number)
  int rule2;        // the reduction that loses (SR and RR)
  int resolved;     // RESOLVED_*
};

// The conflicts in report order; with_resolved adds those decided by
// precedence, in the order remove_conflicts met them.
std::vector<conflict> find_conflicts(bool with_resolved);
// "%left '+' '-'": the declaration that set precedence level prec.
std::string precedence_declaration(int prec);
// One line explaining how precedence decided a resolved conflict.
std::string resolution_text(const conflict &c);

// ---------------------------------------------------------------------------
// Derivation trees and counterexamples (search.cpp)

struct tree_node {
  short symbol;
  short rule; // -1: a leaf
  std::vector<int> kids;
};

struct derivation {
  std::vector<tree_node> nodes; // nodes[0] is the $accept root
  int dot = 0;                  // leaves before the conflict point
  int owner = -1;               // node of the conflict item (set by the check)
  int owner_pos = 0;            // position of the conflict point among its kids
  std::vector<int> stack;       // parser stack at the conflict point (set by the check)
  bool ok = false;              // passed the check
};

#define CEX_NONE 0 // no verified example
#define CEX_UNIFYING 1
#define CEX_NONUNIFYING 2

// What ended the search for a unifying example when it found none.
#define STOP_NONE 0      // it found one, or never ran
#define STOP_TIME 1      // the time limit
#define STOP_BUDGET 2    // the node budget
#define STOP_EXHAUSTED 3 // it ran out of paths within its bounds

// Default node budget of one conflict's unifying search: about 3 to 12 s
// and some hundred megabytes on grammars of a few hundred rules.
#define DEFAULT_NODE_BUDGET 3000000L

struct counterexample {
  int kind = CEX_NONE;
  int stop = STOP_NONE;
  long nodes = 0;    // nodes the unifying search made
  derivation first;  // the shift, or the winning reduction
  derivation second; // the losing reduction
  double seconds = 0;
};

// Searches within time_limit seconds (its own clock, every phase) and a
// unifying search of at most node_budget nodes.
counterexample find_counterexample(const conflict &c, double time_limit,
                                   long node_budget = DEFAULT_NODE_BUDGET);

// The check every example passes before it is shown: d is a derivation of
// the grammar from $accept, the leaf after its conflict point is c's
// terminal, and the parser stack at a node of the conflict item (rule > 0:
// that completed rule; 0: the terminal after the dot) leads the automaton
// to c's state, where that action on the terminal exists; with want, the
// stack must be that one. Sets owner, owner_pos, stack and ok.
bool check_derivation(derivation &d, const conflict &c, int rule, const std::vector<int> *want);
// Both checks for one sentence: a (the reduction rule_a) and b (rule_b, or
// 0 for the shift) have the same leaves and meet the conflict with the
// same parser stack: one input, one moment of the parse, two ways on.
bool check_unifying(derivation &a, derivation &b, const conflict &c, int rule_a, int rule_b);

// The leaves of a derivation below the entry's start symbol, the conflict
// point marked with a bullet.
std::string example_text(const derivation &d);
// The derivation as indented lines, each indent + "lhs : kids  (rule)".
std::string derivation_text(const derivation &d, const char *indent);

// ---------------------------------------------------------------------------
// Renderers (render.cpp)

struct search_options {
  double time_limit = 5.0; // seconds per conflict
  long node_budget = DEFAULT_NODE_BUDGET;
};

struct graph_options {
  bool all = false; // every state, however many
  int depth = 1;    // else the conflict states and this many steps around them
};

// json: one JSON document instead of the text blocks.
void print_conflicts(FILE *out, bool with_resolved, const search_options &o, bool stats, bool json);
void print_dot(FILE *out, const graph_options &g);
// search_resolved: the conflicts precedence decided get counterexamples
// too; by default they are a table of decisions.
void print_html(FILE *out, const char *grammar_name, const search_options &o, bool search_resolved);

#endif
