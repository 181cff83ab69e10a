// A randomized mutator checked against a model: random graphs of tuples,
// large blocks, strings, floats and infix closures, held in stack words,
// a local-roots frame, global roots and weak arrays; young pointers stored into old
// blocks; roots dropped; minor collections, slices and whole cycles in
// between. After each step that collects, every reachable block must match
// the model (contents and sharing), and at the end the dropped memory must
// be back on the free list. Compactions run in between too.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "gc.h"
#include "gc_support.h"

namespace {

enum Kind { TUPLE, BIG, STRING, FLOAT, CLOSURE };

struct MObj {
  Kind kind;
  word_count_t size;        // words of the block
  std::vector<long> fields; // for TUPLE/BIG/CLOSURE env: child id (>= 0) or ~int (< 0)
};

const int N_STACK = 16, N_LOCAL = 16, N_GLOBAL = 16;
const int N_ROOTS = N_STACK + N_LOCAL + N_GLOBAL;
const int N_WEAK = 2, WEAK_LEN = 8;

char code_area[64];

class Mutator {
 public:
  std::mt19937 rng;
  std::vector<MObj> objs;
  value stack[N_STACK];
  value locals[N_LOCAL];
  value globals[N_GLOBAL];
  long root_id[N_ROOTS];                         // model: id held by each root, or -1
  value weaks[N_WEAK];                           // weak arrays of WEAK_LEN elements (global roots)
  long weak_id[N_WEAK][WEAK_LEN];                // model: id last stored in each element, or -1
  unsigned long weak_only = 0, weak_cleared = 0; // verification counts

  explicit Mutator(unsigned seed) : rng(seed)
  {
    for (int i = 0; i < N_ROOTS; i++) {
      slot(i) = VALUE_UNIT;
      root_id[i] = -1;
    }
    for (int w = 0; w < N_WEAK; w++) {
      weaks[w] = VALUE_UNIT;
      for (int i = 0; i < WEAK_LEN; i++) weak_id[w][i] = -1;
    }
  }

  void make_weaks()
  {
    for (int w = 0; w < N_WEAK; w++) {
      kwel_register_global_root(&weaks[w]);
      weaks[w] = kwel_weak_create(value_of_int(WEAK_LEN));
    }
  }

  void drop_weaks()
  {
    for (int w = 0; w < N_WEAK; w++) {
      weaks[w] = VALUE_UNIT;
      kwel_remove_global_root(&weaks[w]);
    }
  }

  value &slot(int i)
  {
    if (i < N_STACK) return stack[i];
    if (i < N_STACK + N_LOCAL) return locals[i - N_STACK];
    return globals[i - N_STACK - N_LOCAL];
  }

  int rnd(int n) { return (int)(rng() % (unsigned)n); }

  // Fields that hold values a mutator may change (first index, count).
  static word_count_t first_child(const MObj &o) { return o.kind == CLOSURE ? 4 : 1; }

  // The block of v (an infix pointer leads to its closure).
  static value block_of(value v, const MObj &o)
  {
    return o.kind == CLOSURE ? v - 2 * (value)sizeof(value) : v;
  }

  // A random object reachable from the roots, with its value; false if none.
  bool pick(value *out, long *id)
  {
    int r = rnd(N_ROOTS);
    for (int k = 0; k < N_ROOTS; k++, r = (r + 1) % N_ROOTS)
      if (root_id[r] >= 0) break;
    if (root_id[r] < 0) return false;
    value v = slot(r);
    long cur = root_id[r];
    int steps = rnd(4);
    while (steps-- > 0) {
      const MObj &o = objs[cur];
      if (o.kind == STRING || o.kind == FLOAT || o.size <= first_child(o)) break;
      word_count_t i = first_child(o) + (word_count_t)rnd((int)(o.size - first_child(o)));
      long c = o.fields[i];
      if (c < 0) break;
      v = block_field(block_of(v, o), i);
      cur = c;
    }
    if (cur < 0 || cur >= (long)objs.size()) abort();
    *out = v;
    *id = cur;
    return true;
  }

  // A new block for the model object id (fields: ids or ints, all values
  // taken from the current graph; nothing allocates while they are held).
  value build(Kind kind, long id, value child, long child_id)
  {
    MObj o;
    o.kind = kind;
    value v;
    switch (kind) {
    case TUPLE:
    case BIG: {
      o.size = kind == TUPLE ? 1 + (word_count_t)rnd(8) : 257 + (word_count_t)rnd(300);
      o.fields.assign(o.size, ~0L);
      value keep = child;
      ROOTS_PUSH(keep);
      v = kwel_alloc(o.size, (tag_t)rnd(3));
      ROOTS_POP();
      child = keep;
      block_field(v, 0) = value_of_int(id);
      o.fields[0] = ~id;
      for (word_count_t i = 1; i < o.size; i++) {
        if (child_id >= 0 && rnd(3) == 0) {
          kwel_initialize(&block_field(v, i), child);
          o.fields[i] = child_id;
        } else {
          block_field(v, i) = value_of_int((long)i);
          o.fields[i] = ~(long)i;
        }
      }
      break;
    }
    case STRING: {
      byte_count_t len = (byte_count_t)rnd(40) + (rnd(20) == 0 ? 2000 : 0);
      v = kwel_alloc_string(len);
      for (byte_count_t i = 0; i < len; i++) string_ubytes(v)[i] = (unsigned char)(id * 7 + i);
      o.size = block_size(v);
      o.fields.assign(1, (long)len);
      break;
    }
    case FLOAT:
      v = kwel_alloc_small(DOUBLE_WORDS, TAG_DOUBLE);
      kwel_store_double_val(v, (double)id + 0.5);
      o.size = 2;
      break;
    default: { // CLOSURE: code, infix header, code, id, env...
      o.size = 5 + (word_count_t)rnd(3);
      o.fields.assign(o.size, ~0L);
      value keep = child;
      ROOTS_PUSH(keep);
      value c = kwel_alloc_small(o.size, TAG_CLOSURE);
      ROOTS_POP();
      child = keep;
      block_field(c, 0) = (value)&code_area[0];
      block_field(c, 1) = (value)make_header(2, TAG_INFIX, COLOUR_WHITE);
      block_field(c, 2) = (value)&code_area[8];
      block_field(c, 3) = value_of_int(id);
      for (word_count_t i = 4; i < o.size; i++) {
        if (child_id >= 0 && rnd(2) == 0) {
          block_field(c, i) = child;
          o.fields[i] = child_id;
        } else {
          block_field(c, i) = value_of_int(100 + (long)i);
          o.fields[i] = ~(100 + (long)i);
        }
      }
      v = c + 2 * (value)sizeof(value); // held through its infix pointer
      break;
    }
    }
    objs.push_back(o);
    return v;
  }

  void step()
  {
    int op = rnd(10);
    if (op < 5) { // allocate into a root, maybe pointing to a reachable object
      value child = 0;
      long child_id = -1;
      pick(&child, &child_id);
      long id = (long)objs.size();
      Kind kind = (Kind)rnd(5);
      if (kind == BIG && rnd(3) != 0) kind = TUPLE;
      value v = build(kind, id, child, child_id);
      int r = rnd(N_ROOTS);
      slot(r) = v;
      root_id[r] = id;
    } else if (op < 8) { // store a reachable object (often young) into another
      value a, b;
      long ia, ib;
      if (!pick(&a, &ia) || !pick(&b, &ib)) return;
      const MObj &o = objs[ia];
      if (o.kind == STRING || o.kind == FLOAT || o.size <= first_child(o)) return;
      word_count_t i = first_child(o) + (word_count_t)rnd((int)(o.size - first_child(o)));
      value blk = block_of(a, o);
      if (rnd(4) == 0) {
        kwel_modify(&block_field(blk, i), value_of_int(99));
        objs[ia].fields[i] = ~99L;
      } else {
        kwel_modify(&block_field(blk, i), b);
        objs[ia].fields[i] = ib;
      }
    } else if (op < 9 && rnd(2) == 0) { // store a reachable object in a weak array
      value b;
      long ib;
      if (!pick(&b, &ib)) return;
      int w = rnd(N_WEAK), i = rnd(WEAK_LEN);
      value opt = 0;
      ROOTS_PUSH(b, opt);
      opt = kwel_alloc_small(1, 0);
      block_field(opt, 0) = b;
      kwel_weak_set(weaks[w], value_of_int(i), opt);
      ROOTS_POP();
      weak_id[w][i] = ib;
    } else if (op < 9) { // drop a root
      int r = rnd(N_ROOTS);
      slot(r) = value_of_int(r);
      root_id[r] = -1;
    } else { // copy a root to another
      int r = rnd(N_ROOTS), s = rnd(N_ROOTS);
      slot(s) = slot(r);
      root_id[s] = root_id[r];
    }
  }

  // Checks everything reachable from the roots against the model.
  void verify()
  {
    std::map<long, value> seen;
    std::vector<std::pair<value, long>> todo;
    for (int r = 0; r < N_ROOTS; r++) {
      if (root_id[r] < 0) {
        ASSERT_TRUE(!is_block(slot(r))) << "root " << r;
        continue;
      }
      todo.push_back({slot(r), root_id[r]});
    }
    for (int pass = 0; pass < 2; pass++) {
      // Pass 1 follows the strong roots; pass 2 the weak elements, which must
      // be there while their object is strongly reachable and intact if there.
      if (pass == 1)
        for (int w = 0; w < N_WEAK; w++)
          for (int i = 0; i < WEAK_LEN; i++) {
            long id = weak_id[w][i];
            value elt = block_field(weaks[w], i + 1);
            if (id < 0) {
              ASSERT_EQ(elt, kwel_weak_none);
              continue;
            }
            auto it = seen.find(id);
            if (it != seen.end()) {
              ASSERT_EQ(elt, it->second) << "weak element of a reachable object " << id;
            } else if (elt != kwel_weak_none) {
              todo.push_back({elt, id});
              weak_only++;
            } else {
              weak_cleared++;
            }
          }
      while (!todo.empty()) {
        auto [v, id] = todo.back();
        todo.pop_back();
        auto it = seen.find(id);
        if (it != seen.end()) {
          ASSERT_EQ(it->second, v) << "sharing of object " << id << " lost";
          continue;
        }
        seen[id] = v;
        const MObj &o = objs[id];
        ASSERT_TRUE(is_block(v));
        value blk = block_of(v, o);
        ASSERT_EQ(block_size(blk), o.size) << id;
        switch (o.kind) {
        case STRING: {
          ASSERT_EQ(block_tag(blk), (unsigned)TAG_STRING);
          byte_count_t len = (byte_count_t)o.fields[0];
          ASSERT_EQ(kwel_string_length(blk), len);
          for (byte_count_t i = 0; i < len; i++)
            ASSERT_EQ(string_ubytes(blk)[i], (unsigned char)(id * 7 + i)) << id;
          break;
        }
        case FLOAT:
          ASSERT_EQ(block_tag(blk), (unsigned)TAG_DOUBLE);
          ASSERT_EQ(kwel_double_val(blk), (double)id + 0.5);
          break;
        case CLOSURE:
          ASSERT_EQ(block_tag(blk), (unsigned)TAG_CLOSURE);
          ASSERT_EQ(block_tag(v), (unsigned)TAG_INFIX);
          ASSERT_EQ(block_field(blk, 0), (value)&code_area[0]);
          ASSERT_EQ(block_field(blk, 2), (value)&code_area[8]);
          ASSERT_EQ(block_field(blk, 3), value_of_int(id));
          [[fallthrough]];
        default:
          for (word_count_t i = o.kind == CLOSURE ? 4 : 0; i < o.size; i++) {
            long f = o.fields[i];
            value hv = block_field(blk, i);
            if (f < 0)
              ASSERT_EQ(hv, value_of_int(~f)) << "object " << id << " field " << i;
            else
              todo.push_back({hv, f});
          }
        }
      }
    }
  }

  void drop_all()
  {
    for (int r = 0; r < N_ROOTS; r++) {
      slot(r) = VALUE_UNIT;
      root_id[r] = -1;
    }
  }
};

// Live words of the major heap, by a walk (everything is swept and white).
uintptr_t live_major_words()
{
  uintptr_t live = 0;
  for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch))
    for (char *hp = ch; hp < ch + chunk_size(ch);) {
      header hd = *(header *)hp;
      if (header_colour(hd) != COLOUR_FREE && header_size(hd) > 0) live += header_whole_size(hd);
      hp += header_whole_size(hd) * sizeof(value);
    }
  return live;
}

void run_mutator(uintptr_t minor_words, unsigned seed, int steps)
{
  gc_test_init(minor_words);
  gc_test_set_check(1);
  gc_test_full_major();
  uintptr_t live_before = live_major_words();
  gc_test_reset_counts();
  uintptr_t cycles = kwel_stat_major_collections;
  uintptr_t compactions = kwel_stat_compactions;

  Mutator *m = new Mutator(seed);
  value *saved_sp = kwel_extern_sp, *saved_high = kwel_stack_high;
  kwel_extern_sp = m->stack;
  kwel_stack_high = m->stack + N_STACK;
  for (int g = 0; g < N_GLOBAL; g++) kwel_register_global_root(&m->globals[g]);
  m->make_weaks();
  {
    ROOTS_PUSH_ARRAY(m->locals, N_LOCAL);
    for (int i = 0; i < steps; i++) {
      m->step();
      int e = m->rnd(400);
      if (e == 0)
        kwel_minor_collection();
      else if (e == 1)
        kwel_gc_major_slice(value_of_int(0));
      else if (e == 2) {
        kwel_empty_minor_heap();
        kwel_finish_major_cycle();
      } else if (e == 3)
        kwel_gc_compaction(VALUE_UNIT);
      if (e <= 3 || i % 500 == 0) {
        m->verify();
        if (::testing::Test::HasFatalFailure()) break;
      }
    }
    m->verify();
    // Everything dropped: two whole cycles give all of it back.
    m->drop_all();
    m->drop_weaks();
    gc_test_full_major();
    ROOTS_POP();
  }
  EXPECT_EQ(gc_test_check_heap(), 0);
  EXPECT_LE(live_major_words(), live_before + 64) << "unreachable memory was not freed";
  // The collections really happened.
  if (getenv("GC_RANDOM_VERBOSE"))
    fprintf(stderr, "minor %lu slices %lu cycles %lu weak-only %lu cleared %lu\n",
            (unsigned long)gc_test_minor_count(), (unsigned long)gc_test_slice_count(),
            (unsigned long)gc_test_cycle_count(), m->weak_only, m->weak_cleared);
  EXPECT_GT(gc_test_minor_count(), (uintptr_t)steps / 1000);
  EXPECT_GT(gc_test_slice_count(), 0u);
  EXPECT_GT(gc_test_cycle_count(), 0u);
  EXPECT_GT(kwel_stat_major_collections, cycles);
  EXPECT_GT(kwel_stat_compactions, compactions);
  EXPECT_GT(m->weak_cleared, 0u);
  EXPECT_GT(m->weak_only, 0u);
  for (int g = N_GLOBAL - 1; g >= 0; g--) kwel_remove_global_root(&m->globals[g]);
  kwel_extern_sp = saved_sp;
  kwel_stack_high = saved_high;
  gc_test_set_check(0);
  delete m;
}

// GC_RANDOM_SEEDS=n runs n more seeds of each (for longer local runs).
unsigned extra_seeds()
{
  const char *s = getenv("GC_RANDOM_SEEDS");
  return s != nullptr ? (unsigned)atoi(s) : 0;
}

TEST(GcRandom, DefaultMinorHeap)
{
  for (unsigned seed : {1u, 2u}) run_mutator(GC_TEST_MINOR_DEFAULT, seed, 20000);
  for (unsigned k = 0; k < extra_seeds() && !::testing::Test::HasFailure(); k++)
    run_mutator(GC_TEST_MINOR_DEFAULT, 100 + k, 50000);
}

TEST(GcRandom, SmallestMinorHeap)
{
  for (unsigned seed : {3u, 4u}) run_mutator(GC_TEST_MINOR_SMALLEST, seed, 20000);
  for (unsigned k = 0; k < extra_seeds() && !::testing::Test::HasFailure(); k++)
    run_mutator(GC_TEST_MINOR_SMALLEST, 200 + k, 50000);
  gc_test_init(GC_TEST_MINOR_DEFAULT);
}

} // namespace
