// compare_harness.h: shared set-up of the comparison, hashing and object
// tests: the heap and predefined exceptions, catching raises from native
// code, and a rooted value stack for building test values safely across
// collections (push the parts, then combine them in place).
#ifndef COMPARE_HARNESS_H
#define COMPARE_HARNESS_H

#include <string.h>

#include <string>

#include "custom.h"
#include "fail.h"
#include "gc_support.h"
#include "memory.h"
#include "raise_support.h"
#include "roots.h"
#include "value.h"

namespace harness {

const int STACK_SLOTS = 1024;
inline value S[STACK_SLOTS]; // the value stack; every slot a global root
inline int top = 0;          // slots in use

// Heap with the given minor size, predefined exceptions whose identities are
// strings naming them, an empty value stack.
inline void setup(uintptr_t minor_words)
{
  static bool done = false;
  // A test that ended with top = 0 left its values in the slots: they would
  // stay alive (and be walked by every heap check) for the rest of the run.
  for (value &r : S) r = VALUE_UNIT;
  raise_support_init(minor_words);
  top = 0;
  if (done) return;
  done = true;
  for (value &r : S) {
    r = VALUE_UNIT;
    kwel_register_global_root(&r);
  }
}

// ---- the value stack ----

inline void push(value v) { S[top++] = v; }
inline value pop()
{
  value v = S[--top];
  S[top] = VALUE_UNIT;
  return v;
}
inline value peek(int depth = 0) { return S[top - 1 - depth]; }
inline void push_int(intptr_t n) { push(value_of_int(n)); }
inline void push_str(const std::string &s)
{
  value v = kwel_alloc_string(s.size());
  memcpy(string_bytes(v), s.data(), s.size());
  push(v);
}
inline void push_float(double d)
{
  value v = kwel_alloc(DOUBLE_WORDS, TAG_DOUBLE);
  kwel_store_double_val(v, d);
  push(v);
}
inline void push_float_array(std::initializer_list<double> ds)
{
  value v = kwel_alloc(ds.size() * DOUBLE_WORDS, TAG_DOUBLE_ARRAY);
  word_count_t i = 0;
  for (double d : ds) kwel_store_double_field(v, i++, d);
  push(v);
}
// Replaces the top n values (pushed first to last = field 0 to n-1) by a
// block of tag holding them.
inline void make(tag_t tag, int n)
{
  value b = n == 0 ? atom(tag) : kwel_alloc(n, tag);
  for (int i = 0; i < n; i++) kwel_modify(&block_field(b, i), S[top - n + i]);
  for (int i = 0; i < n; i++) pop();
  push(b);
}
// An object: field 0 a dummy method table, field 1 the identifier.
inline void push_object(intptr_t id)
{
  push_int(0);
  push_int(id);
  make(TAG_OBJECT, 2);
}
// A forwarding block standing for the top value.
inline void forward_top() { make(TAG_FORWARD, 1); }
// A list of n cells whose heads are head(i).
template <typename F>
inline void push_list(intptr_t n, F head)
{
  push(value_of_int(0));
  for (intptr_t i = n - 1; i >= 0; i--) {
    push(head(i));
    value cell = kwel_alloc_small(2, 0);
    block_field(cell, 0) = pop();
    block_field(cell, 1) = pop();
    push(cell);
  }
}

// ---- catching raises ----

typedef raise_outcome outcome;

// Runs f() as an interpreter activation would: a raise lands here.
template <typename F>
outcome catching(F f)
{
  return raise_catching(f);
}

} // namespace harness

#endif
