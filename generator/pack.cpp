// pack.cpp: checks the symbols read and packs the grammar model that every
// later phase reads: the symbol names into name_pool, the symbol arrays
// (symbol_*) in symbol-number order, and the rules into ritem, rlhs, rrhs,
// rprec and rassoc. rprec and rassoc are filled per rule while the rules
// are read (reader.cpp) and completed here. The packed arrays live to the
// end of the run; the rule-building arrays are released once packed.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "reader.h"

// Turns the linked symbol records and the null-separated rule items into flat arrays indexed by
// number. reader() runs the steps in a fixed order: pack_names moves the names into one pool,
// check_symbols looks for symbols without a class, pack_symbols numbers the symbols and
// pack_grammar writes the rules with those numbers. The order matters because symbol_name points
// into the pool and ritem and rlhs are copied from symbol_index. reset_pack_state releases the
// results and clears the counts.
char *name_pool;
int nsyms;
int ntokens;
int nvars;
int start_symbol;
char **symbol_name;
short *symbol_value;
short *symbol_prec;
char *symbol_assoc;
char **symbol_tag;
char *symbol_true_token;
int nrules;
int nitems;
short *ritem;
symbol_no *rlhs;
item_no *rrhs;
short *rprec;
char *rassoc;

// Records in symbol-number order, built by pack_symbols.
static symbol_record **packed_order;

// The sizeof terms include the terminating zeros, so "$accept" takes bytes 0 to 7, "$end" starts
// at 8 and the first grammar name at 13. Run it once per symbol list: a second run would free
// pointers into the pool.
void pack_names(void)
{
  size_t len = sizeof "$accept" + sizeof "$end";
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) len += strlen(bp->name) + 1;
  name_pool = (char *)allocate((unsigned)len);
  strcpy(name_pool, "$accept");
  strcpy(name_pool + sizeof "$accept", "$end");
  char *t = name_pool + sizeof "$accept" + sizeof "$end";
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    char *p = t;
    size_t n = strlen(bp->name) + 1;
    memcpy(t, bp->name, n);
    t += n;
    // The old name is freed after its copy is made, and the record is then redirected to the pool,
    // so the record no longer owns its name.
    free(bp->name);
    bp->name = p;
  }
  symbols_now_pooled();
}

// Must precede pack_symbols, which numbers whatever is not a terminal as a nonterminal. By now
// goal is %entry%, which make_goal gives a class only when it adds an entry rule.
void check_symbols(void)
{
  if (goal->symbol_class == CLASS_UNKNOWN) undefined_goal(goal->name);
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol)
    if (bp->symbol_class == CLASS_UNKNOWN) undefined_symbol(bp->name);
}

static int compare_shorts(const void *a, const void *b)
{
  return *(const short *)a - *(const short *)b;
}

void pack_symbols(void)
{
  // The starting counts cover $end and $accept, which are numbered here without a record from the
  // list. With 3 terminals and 2 nonterminals in the list, nsyms is 7, ntokens 4, start_symbol 4
  // and nvars 3.
  nsyms = 2;
  ntokens = 1;
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    ++nsyms;
    if (bp->symbol_class == CLASS_TERMINAL) ++ntokens;
  }
  start_symbol = ntokens;
  nvars = nsyms - ntokens;
  // Symbol numbers are 16-bit: beyond that they would wrap and index the
  // arrays below out of bounds.
  if (nsyms > SHRT_MAX) fatal("too many symbols");

  symbol_name = (char **)allocate((unsigned)nsyms * sizeof(char *));
  symbol_value = (short *)allocate((unsigned)nsyms * sizeof(short));
  symbol_prec = (short *)allocate((unsigned)nsyms * sizeof(short));
  symbol_assoc = (char *)allocate((unsigned)nsyms);
  symbol_tag = (char **)allocate((unsigned)nsyms * sizeof(char *));
  symbol_true_token = (char *)allocate((unsigned)nsyms);

  // Terminals 1.. and nonterminals start_symbol+1.. in appearance order.
  symbol_record **v = packed_order =
      (symbol_record **)allocate((unsigned)nsyms * sizeof(symbol_record *));
  // Slots 0 and start_symbol of v are left unfilled, since $end and $accept have no entry there;
  // later loops must skip both.
  int i = 1, j = start_symbol + 1;
  for (symbol_record *bp = first_symbol; bp; bp = bp->next_symbol) {
    if (bp->symbol_class == CLASS_TERMINAL)
      v[i++] = bp;
    else
      v[j++] = bp;
  }
  GEN_ASSERT(i == ntokens && j == nsyms);
  for (i = 1; i < ntokens; ++i) v[i]->symbol_index = (symbol_no)i;

  // Nonterminals: %entry% first (goto column 0), the others after it.
  goal->symbol_index = (symbol_no)(start_symbol + 1);
  // For a nonterminal, token_number is reused to hold its goto column, which ends up in
  // symbol_value.
  goal->token_number = 0;
  int k = start_symbol + 2, column = 1;
  for (i = start_symbol + 1; i < nsyms; ++i) {
    // The goal keeps the first nonterminal number wherever it appeared. For the order A, goal, B,
    // the goal gets start_symbol+1, A +2 and B +3, so v's positions and symbol_index can differ
    // from here on.
    if (v[i] == goal) continue;
    v[i]->symbol_index = (short)k++;
    v[i]->token_number = (short)column++;
  }

  // Token numbers above 256 already taken, ascending (duplicates kept).
  short *taken = (short *)allocate((unsigned)ntokens * sizeof(short));
  int ntaken = 0;
  for (i = 1; i < ntokens; ++i) {
    int n = v[i]->token_number;
    // Lower numbers need no entry, because the numbers handed out below start at 257.
    if (n > 256) taken[ntaken++] = (short)n;
  }
  qsort(taken, (size_t)ntaken, sizeof(short), compare_shorts);
  if (ntokens > 1 && v[1]->token_number == VALUE_UNDEFINED) v[1]->token_number = 256;
  // Unnumbered terminals get the lowest free numbers from 257 up. With 257 and 259 taken, the
  // first gets 258 and the next 260. Both next and j only move forward, which works because taken
  // is sorted; duplicates are passed over by the "less than" test.
  int next = 257;
  j = 0;
  for (i = 2; i < ntokens; ++i) {
    if (v[i]->token_number != VALUE_UNDEFINED) continue;
    for (;;) {
      while (j < ntaken && taken[j] < next) ++j;
      if (j < ntaken && taken[j] == next) {
        ++next;
        continue;
      }
      break;
    }
    v[i]->token_number = (short)next++;
  }
  free(taken);

  // Static storage keeps this tag valid after the function returns, as symbol_tag goes on pointing
  // to it.
  static char empty_tag[1];
  symbol_name[0] = name_pool + sizeof "$accept";
  symbol_value[0] = 0;
  symbol_prec[0] = 0;
  symbol_assoc[0] = ASSOC_TOKEN;
  symbol_tag[0] = empty_tag;
  symbol_true_token[0] = 0;
  for (i = 1; i < ntokens; ++i) {
    symbol_name[i] = v[i]->name;
    symbol_value[i] = v[i]->token_number;
    symbol_prec[i] = v[i]->precedence;
    symbol_assoc[i] = v[i]->associativity;
    symbol_tag[i] = v[i]->type_tag;
    symbol_true_token[i] = v[i]->is_declared_token;
  }
  symbol_name[start_symbol] = name_pool;
  symbol_value[start_symbol] = -1;
  symbol_prec[start_symbol] = 0;
  symbol_assoc[start_symbol] = ASSOC_TOKEN;
  symbol_tag[start_symbol] = empty_tag;
  symbol_true_token[start_symbol] = 0;
  for (i = start_symbol + 1; i < nsyms; ++i) {
    // The index comes from the record, not from i, because moving the goal to the front may have
    // shifted the others.
    k = v[i]->symbol_index;
    symbol_name[k] = v[i]->name;
    symbol_value[k] = v[i]->token_number;
    symbol_prec[k] = v[i]->precedence;
    symbol_assoc[k] = v[i]->associativity;
    symbol_tag[k] = v[i]->type_tag;
    symbol_true_token[k] = v[i]->is_declared_token;
  }
  free(packed_order);
  packed_order = 0;
}

void pack_grammar(void)
{
  // Rule numbers are 16-bit in the tables; item positions are internal.
  if (nrules > SHRT_MAX) fatal("too many items");
  ritem = (short *)allocate((unsigned)nitems * sizeof(short));
  rlhs = (symbol_no *)allocate((unsigned)nrules * sizeof(symbol_no));
  rrhs = (item_no *)allocate((unsigned)(nrules + 1) * sizeof(item_no));
  // Cuts the two arrays from their growth capacity to exactly nrules entries, keeping the %prec
  // values already stored.
  rprec = (short *)grow(rprec, (size_t)nrules * sizeof(short));
  rassoc = (char *)grow(rassoc, (size_t)nrules);

  // Rule 2 is "$accept : goal $end", built by hand in the four items and three rules that
  // initialize_grammar reserved. A rule's items end with its negated number; symbols are zero or
  // more, so the sign alone marks the end.
  ritem[0] = -1;
  ritem[1] = goal->symbol_index;
  ritem[2] = 0;
  ritem[3] = -2;
  rlhs[0] = rlhs[1] = 0;
  rlhs[2] = (symbol_no)start_symbol;
  rrhs[0] = rrhs[1] = 0;
  rrhs[2] = 1;
  for (int r = 0; r < 3; ++r) {
    rprec[r] = 0;
    rassoc[r] = ASSOC_TOKEN;
  }
  // One index serves both pitem and ritem: a null in pitem becomes the end marker at the same
  // position in ritem.
  int j = 4;
  rule_no r;
  for (r = 3; r < nrules; ++r) {
    rlhs[r] = plhs[r]->symbol_index;
    GEN_ASSERT(rlhs[r] > start_symbol && rlhs[r] < nsyms);
    rrhs[r] = (item_no)j;
    int assoc = ASSOC_TOKEN, p = 0;
    while (pitem[j]) {
      GEN_ASSERT(j < nitems);
      ritem[j] = pitem[j]->symbol_index;
      GEN_ASSERT(ritem[j] >= 0 && ritem[j] < nsyms);
      if (pitem[j]->symbol_class == CLASS_TERMINAL) {
        // Each terminal overwrites the one before, so the rule inherits from its last terminal, or
        // gets 0 and ASSOC_TOKEN if it has none.
        p = pitem[j]->precedence;
        assoc = pitem[j]->associativity;
      }
      ++j;
    }
    GEN_ASSERT(j < nitems);
    ritem[j] = (short)-r;
    ++j;
    // Any other value came from %prec and takes priority over the inherited precedence.
    if (rprec[r] == VALUE_UNDEFINED) {
      rprec[r] = (short)p;
      rassoc[r] = (char)assoc;
    }
  }
  GEN_ASSERT(j == nitems);
  // The extra entry at nrules lets rrhs[r + 1] be read for the last rule too, as print_nulls does
  // to detect empty rules.
  rrhs[r] = (item_no)j;
  free(plhs);
  plhs = 0;
  free(pitem);
  pitem = 0;
  maxitems = maxrules = 0;
}

void reset_pack_state(void)
{
  // Nonzero only if pack_symbols was left before its end; normally it has already released this
  // array.
  free(packed_order);
  packed_order = 0;
  free(name_pool);
  name_pool = 0;
  nsyms = ntokens = nvars = start_symbol = 0;
  free(symbol_name);
  free(symbol_value);
  free(symbol_prec);
  free(symbol_assoc);
  free(symbol_tag);
  free(symbol_true_token);
  symbol_name = 0;
  symbol_value = 0;
  symbol_prec = 0;
  symbol_assoc = 0;
  symbol_tag = 0;
  symbol_true_token = 0;
  nrules = nitems = 0;
  free(ritem);
  free(rlhs);
  free(rrhs);
  free(rprec);
  free(rassoc);
  ritem = rlhs = rprec = 0;
  rrhs = 0;
  rassoc = 0;
}
