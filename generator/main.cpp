// main.cpp: kwelyacc's phase list. Every phase lives in the kwelyacc_lib
// library, which tools that read grammars (kwelgram, the tests) link too.
#include "automaton.h"

int main(int argc, char **argv)
{
  set_signals(); // interrupt and termination end the run through done(1)
  getargs(argc, argv);
  open_files();  // all names formed, all files opened, in a fixed order
  reader();      // grammar -> symbol table, rules, packed model
  lr0();         // LR(0) states
  lalr();        // LALR(1) lookaheads
  make_parser(); // parse actions, conflict resolution
  verbose();     // the report (with -v)
  output();      // tables and text of the module and interface
  done(0);
}
