// engine_driver.h: a parser driver over the runtime's parser engine, used
// by the engine tests and by kwelparse.
//
// It reads the module text that kwelyacc writes (the token type, the packed
// tables, the name strings and the entry functions), checks the tables, and
// builds in the collected heap the tables record and an environment record
// of the layout the engine reads. Sentences of token names are then parsed
// by kwel_parse_engine; the semantic actions are replaced by building a
// parse tree in the heap: one node per reduction holding the rule number
// and, for each right-hand-side symbol, its symbol, value and positions.
// Positions are token indices: token i of a sentence starts at i and ends
// at i + 1.
#ifndef ENGINE_DRIVER_H
#define ENGINE_DRIVER_H

#include <string>
#include <vector>

#include "value.h"

// A constructor of the generated token type.
struct engine_token_kind {
  std::string name;
  bool has_arg;         // declared "of (type)"
  std::string arg_type; // the type text, when has_arg
  int index;            // constant constructor number, or block tag
  int number;           // token number from yytransl_const / yytransl_block
};

struct engine_entry {
  std::string name;
  int number; // entry token number, 1 to 255
};

// A loaded grammar. tables is a registered global root while loaded, so a
// grammar is never copied.
struct engine_grammar {
  engine_grammar() = default;
  engine_grammar(const engine_grammar &) = delete;
  engine_grammar &operator=(const engine_grammar &) = delete;
  value tables = 0;
  bool loaded = false;
  int nstates = 0, nrules = 0, ncols = 0, tablesize = 0;
  std::vector<engine_token_kind> tokens; // declaration order
  std::vector<engine_entry> entries;     // order of the entry functions
  // Symbol through which each state is entered: a token number (>= 0,
  // PARSER_ERRCODE for "error"), -1-column for a nonterminal, or
  // ENGINE_NO_SYMBOL (state 0 and unreachable states).
  std::vector<int> state_symbol;
  std::vector<int> lhs; // goto column of each rule (-1 for rule 0)
  std::vector<int> len; // right-hand-side length of each rule
  // Left-hand side of each rule by name, when read from a report; trees
  // then show nodes as (name:rule ...).
  std::vector<std::string> rule_names;
};

const int ENGINE_NO_SYMBOL = -1000000;

// Sets up the heap if nothing has yet (atom table and collector, default
// sizes) and a global data block whose first slots serve as the identities
// of the predefined exceptions. Tests that want other collector settings
// initialise the heap first.
void engine_init_runtime();

// Loads module text; false with a message in *error when it is not a
// well-formed generated module.
bool engine_load_grammar(const std::string &text, engine_grammar *g, std::string *error);
bool engine_load_grammar_file(const std::string &path, engine_grammar *g, std::string *error);
void engine_unload_grammar(engine_grammar *g);

// Reads the rule listing at the top of the report that kwelyacc -v writes
// ("  R  name : symbols", "  R       | symbols") into g->rule_names; false
// with a message when it does not list the grammar's rules.
bool engine_read_rule_names(const std::string &report, engine_grammar *g, std::string *error);

// The name of a token number (its constructor, "error", "$end" for 0 when no
// constructor has it, or the number itself).
std::string engine_token_name(const engine_grammar &g, int number);
// Index in g.entries of the entry called name, or -1.
int engine_find_entry(const engine_grammar &g, const std::string &name);

// One token of a sentence: a constructor of g.tokens and its argument text.
struct engine_input_token {
  int kind;
  bool has_arg;
  std::string arg;
};

// Splits a sentence "NAME NAME(arg) ..." into tokens; false with a message
// when a name is not a constructor or an argument is malformed.
bool engine_read_sentence(const engine_grammar &g, const std::string &line,
                          std::vector<engine_input_token> *out, std::string *error);

struct engine_options {
  int entry = 0;          // index in g.entries
  int stack_size = 100;   // initial stack capacity
  bool build_tree = true; // else every action returns unit
  bool positions = false; // print @start-end after every tree item
  bool stress = false;    // a minor collection after every engine call
};

struct engine_result {
  bool accepted = false;
  std::string tree;        // printed tree of the entry's value
  std::vector<int> errors; // token index of each call of the error function
  int failed_at = -1;      // token index where the parse failed
  std::string failure;     // why it failed
  int tokens_read = 0;     // tokens handed to the engine
  int tokens_used = 0;     // when accepted: tokens up to the end of the entry's value
  int grow_requests = 0;   // stack growth requests answered
  int grow_for_reduce = 0; // those that came from a reduction
  int actions = 0;         // semantic actions run
};

// Parses tokens from the entry opts.entry through the engine.
engine_result engine_parse(const engine_grammar &g, const std::vector<engine_input_token> &tokens,
                           const engine_options &opts);

// "token K (NAME)" for token index i (K = i + 1), or "end of sentence".
std::string engine_describe_token(const engine_grammar &g,
                                  const std::vector<engine_input_token> &tokens, int i);

// Reads and parses one sentence; a malformed sentence is a failure with the
// reading message.
engine_result engine_parse_line(const engine_grammar &g, const std::string &line,
                                const engine_options &opts);

// Runs f(a, b, c) inside a raise context: returns true and sets *result when
// it returned, false and sets *exn (the exception bucket) when it raised.
bool engine_call_catching(value (*f)(value, value, value), value a, value b, value c, value *result,
                          value *exn);
// The message of a failure bucket raised by kwel_failwith, or "".
std::string engine_failure_message(value exn);

#endif
