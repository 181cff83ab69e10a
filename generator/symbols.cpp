// symbols.cpp: the symbol table. Every name or literal of the grammar is one
// symbol_record, found by name through a hash table of SYMBOL_TABLE_SIZE
// buckets and chained in order of first appearance (first_symbol ..
// last_symbol). lookup() is the only way records are created, so every
// record is both in the table and in the appearance list. The table lives
// while the grammar is read; the records until the grammar is packed.
#include <stdlib.h>
#include <string.h>

#include "defs.h"

symbol_record **symbol_table;
symbol_record *first_symbol;
symbol_record *last_symbol;

// Set once pack_names has moved the records' names into name_pool; from then
// on the records no longer own their names.
static bool names_pooled;

int hash(const char *name)
{
  const unsigned char *s = (const unsigned char *)name;
  int h = *s;
  if (h == 0) return 0;
  while (*++s) h = (31 * h + *s) & (SYMBOL_TABLE_SIZE - 1);
  return h;
}

// A new record owning a copy of name, with every field at its initial value.
symbol_record *make_bucket(const char *name)
{
  symbol_record *bp = (symbol_record *)allocate(sizeof(symbol_record));
  size_t n = strlen(name) + 1;
  bp->name = (char *)allocate((unsigned)n);
  memcpy(bp->name, name, n);
  bp->token_number = VALUE_UNDEFINED;
  bp->symbol_class = CLASS_UNKNOWN;
  bp->associativity = ASSOC_TOKEN;
  return bp;
}

symbol_record *lookup(const char *name)
{
  int h = hash(name);
  GEN_ASSERT(h >= 0 && h < SYMBOL_TABLE_SIZE);
  symbol_record **bpp = symbol_table + h;
  symbol_record *bp = *bpp;
  while (bp) {
    if (strcmp(name, bp->name) == 0) return bp;
    bpp = &bp->hash_link;
    bp = *bpp;
  }
  *bpp = bp = make_bucket(name);
  last_symbol->next_symbol = bp;
  last_symbol = bp;
  return bp;
}

void create_symbol_table(void)
{
  symbol_table = (symbol_record **)allocate(SYMBOL_TABLE_SIZE * sizeof(symbol_record *));
  symbol_record *bp = make_bucket("error");
  bp->symbol_index = 1;
  bp->symbol_class = CLASS_TERMINAL;
  first_symbol = last_symbol = bp;
  symbol_table[hash("error")] = bp;
  names_pooled = false;
}

void free_symbol_table(void)
{
  free(symbol_table);
  symbol_table = 0;
}

void free_symbols(void)
{
  symbol_record *p = first_symbol;
  while (p) {
    symbol_record *q = p->next_symbol;
    if (!names_pooled) free(p->name);
    free(p);
    p = q;
  }
  first_symbol = last_symbol = 0;
}

// Called by pack_names once every record's name points into name_pool.
void symbols_now_pooled(void) { names_pooled = true; }

void reset_symbols_state(void)
{
  free_symbol_table();
  free_symbols();
  names_pooled = false;
}
