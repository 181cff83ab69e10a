// warshall.cpp: transitive closure of a square bit matrix (Warshall's
// algorithm), rows of WORDSIZE(n) words, used for the first-derives sets.
#include "automaton.h"

// For each column i, every row j holding bit i absorbs row i.
void transitive_closure(bitword *R, int n)
{
  int rowsize = WORDSIZE(n);
  for (int i = 0; i < n; i++) {
    const bitword *rowi = R + (size_t)i * rowsize;
    for (int j = 0; j < n; j++) {
      bitword *rowj = R + (size_t)j * rowsize;
      if (BIT(rowj, i)) {
        for (int k = 0; k < rowsize; k++) rowj[k] |= rowi[k];
      }
    }
  }
}

void reflexive_transitive_closure(bitword *R, int n)
{
  transitive_closure(R, n);
  int rowsize = WORDSIZE(n);
  for (int i = 0; i < n; i++) SETBIT(R + (size_t)i * rowsize, i);
}
