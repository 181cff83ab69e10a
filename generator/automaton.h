// automaton.h: the LR(0) automaton, its LALR(1) lookaheads, the parse
// actions and the phase entry points after reading.
//
// The phases run once, in this order, each reading what the earlier ones
// left in the process-wide variables below:
//   lr0()          derives, nullable, the states with their shifts and
//                  completed rules (lr0.cpp, closure.cpp, warshall.cpp);
//   lalr()         per-state tables, goto map and lookahead sets (lalr.cpp);
//   make_parser()  action lists, conflict resolution, default reductions
//                  (actions.cpp);
//   verbose()      the report after the rule listing (report.cpp);
//   output()       packed tables and the generated module (output.cpp,
//                  skeleton.cpp).
// Nothing here is freed before output(), which releases the lists it no
// longer needs; everything else lives until the process exits.
#ifndef KWELYACC_AUTOMATON_H
#define KWELYACC_AUTOMATON_H

#include "defs.h"

typedef short state_no; // 0 .. nstates-1

#define MAX_STATES 32767 // new_state refuses the state with this number
#define MAX_GOTOS 32767  // at most this many nonterminal transitions
#define MAX_TABLE 32500  // cells of yytable/yycheck are 0 .. MAX_TABLE-1

// Bit sets are arrays of 32-bit words; element k is bit k % 32 of word k / 32.
typedef unsigned bitword;
#define BITS_PER_WORD 32
#define WORDSIZE(n) (((n) + (BITS_PER_WORD - 1)) / BITS_PER_WORD)
#define SETBIT(r, n) ((r)[(n) >> 5] |= (1u << ((n)&31)))
#define BIT(r, n) (((r)[(n) >> 5] >> ((n)&31)) & 1u)

// Allocates rows * words bit-set words (zeroed); a size beyond what the
// allocator can address is memory exhausted, not a wrapped request.
bitword *allocate_bitsets(long long rows, long long words);

#define ISTOKEN(s) ((s) < start_symbol)
#define ISVAR(s) ((s) >= start_symbol)

// ---------------------------------------------------------------------------
// LR(0) automaton (lr0.cpp)

// One state: its kernel items in increasing order.
struct core {
  core *next; // creation order
  core *link; // next state with the same first kernel item
  short number;
  short accessing_symbol; // symbol the state is entered on; 0 for state 0
  int nitems;
  item_no items[];
};

// Transitions of one state, targets ordered by increasing symbol.
struct shifts {
  shifts *next;
  short number;
  short nshifts;
  short shift[];
};

// Completed rules of one state, in item order (so in increasing rule order).
struct reductions {
  reductions *next;
  short number;
  short nreds;
  short rules[];
};

// Filled by lr0(); derives and nullable are read by lalr() and kept to the
// end; the three lists are indexed by lalr(), printed by verbose() and
// released at the start of output().
extern short **derives;        // [nsyms], used from start_symbol: rules of A, -1 ended
extern char *nullable;         // [nsyms]: symbol derives the empty string (never a terminal)
extern bitword *first_derives; // nvars rows of WORDSIZE(nrules) words, row A - start_symbol;
                               // lives only while the states are built
extern int nstates;            // number of states, at most MAX_STATES
extern core *first_state, *last_state;               // every state, by number
extern shifts *first_shift, *last_shift;             // states with transitions, by number
extern reductions *first_reduction, *last_reduction; // states with completed items

void lr0(void);
void set_derives(void);
void set_nullable(void);

// closure.cpp: working sets of the state construction.
extern item_no *itemset; // items of the last closure, increasing
extern item_no *itemsetend;
extern bitword *ruleset; // WORDSIZE(nrules) words
void set_first_derives(void);
void closure(const item_no *nucleus, int n);
void finalize_closure(void);

// warshall.cpp: closure of an n x n bit matrix, WORDSIZE(n) words per row.
void transitive_closure(bitword *R, int n);
void reflexive_transitive_closure(bitword *R, int n);

// ---------------------------------------------------------------------------
// LALR(1) lookaheads (lalr.cpp)
//
// Filled by lalr(). The per-state tables and the lookahead rows are read by
// make_parser() and verbose(); goto_map, from_state and to_state by output()
// (default gotos and goto columns). The state tables are released with the
// lists at the start of output(); the rest lives to the end of the run.

extern int tokensetsize;             // WORDSIZE(ntokens)
extern core **state_table;           // [nstates]
extern short *accessing_symbol;      // [nstates]
extern shifts **shift_table;         // [nstates], null when no transitions
extern reductions **reduction_table; // [nstates], null when nothing completes
extern int maxrhs;
extern int *lookaheads; // [nstates+1]: first lookahead row of each state
extern short *LAruleno; // [rows]: rule of each row
extern bitword *LA;     // rows of tokensetsize words
extern int ngotos;
extern int *goto_map;     // [nsyms+1], used from start_symbol: first goto of A
extern short *from_state; // [ngotos]
extern short *to_state;   // [ngotos]

void lalr(void);
int map_goto(int state, int symbol);

// ---------------------------------------------------------------------------
// Parse actions (actions.cpp)
//
// make_parser() fills the counts, rules_used and defred, which live to the
// end of the run. The action list of a state is built on demand by
// state_actions() (valid until it is asked for another state), for
// make_parser(), verbose() and output(); it reads the automaton lists and
// lookahead rows, so output() releases those only after packing, then the
// list's storage (free_parser).

#define ACTION_SHIFT 1
#define ACTION_REDUCE 2

#define SUPPRESS_NONE 0       // active
#define SUPPRESS_CONFLICT 1   // lost an unresolved conflict
#define SUPPRESS_PRECEDENCE 2 // removed by precedence or associativity

struct parse_action {
  parse_action *next;
  short symbol; // terminal
  short number; // target state (shift) or rule (reduce)
  short prec;
  char action_code; // ACTION_SHIFT or ACTION_REDUCE
  char assoc;
  char suppressed; // SUPPRESS_*
};

// Actions of state s, resolved: by symbol, shift first, then rules up.
parse_action *state_actions(int s);
// The number of transitions of state s on terminals (they come first in
// its shifts).
int state_token_shifts(state_no s);
// 1 when state s has at most one lookahead row and shifts none of its
// terminals: its list has one action per terminal, all active, and the
// callers that only need the active actions read them from the shifts and
// the row instead of building the list.
int state_without_conflicts(state_no s);
extern int final_state;
extern short *SRconflicts; // [nstates]
extern short *RRconflicts; // [nstates]
extern int SRtotal, RRtotal;
extern char *rules_used; // [nrules]
extern int nunused;
extern short *defred; // [nstates]: default rule (internal number) or 0

void make_parser(void);
void free_parser(void);

// ---------------------------------------------------------------------------
// Report and output

void verbose(void); // report.cpp
void output(void);  // output.cpp

// skeleton.cpp: fixed texts of the generated module, each array null ended.
extern const char *const header_text[];
extern const char *const action_array_start[];
extern const char *const tables_record[];
// Writes the lines of a fixed text to the module, counting them in outline.
void write_section(const char *const section[]);

#endif
