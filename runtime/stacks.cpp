// The interpreter stack: one block of words that grows towards lower
// addresses, reallocated (never shrunk) when a call leaves fewer than 256
// free words. Frames keep their distance from the high end across a move.
#include <string.h>

#include "fail.h"
#include "gc.h"
#include "interp.h"
#include "memory.h"
#include "misc.h"
#include "local_names.h"

extern "C" {
value *kwel_stack_low = nullptr;
value *kwel_stack_high = nullptr;
value *kwel_stack_threshold = nullptr;
value *kwel_extern_sp = nullptr;
value *kwel_trapsp = nullptr;
value *kwel_trap_barrier = nullptr;
uintptr_t kwel_max_stack_size = 0;
}

extern "C" void kwel_init_stack(uintptr_t max_words)
{
  kwel_stack_low = (value *)kwel_stat_alloc(STACK_INITIAL_WORDS * sizeof(value));
  kwel_stack_high = kwel_stack_low + STACK_INITIAL_WORDS;
  kwel_stack_threshold = kwel_stack_low + STACK_THRESHOLD_WORDS;
  kwel_extern_sp = kwel_stack_high;
  kwel_trapsp = kwel_stack_high;
  kwel_trap_barrier = kwel_stack_high + 1;
  kwel_max_stack_size = max_words;
  kwel_gc_message(VERB_GC_TABLES, "Initial stack limit: %luk bytes\n",
                  max_words / 1024 * sizeof(value));
}

static void move_stack(value *new_low, uintptr_t size);

extern "C" void kwel_realloc_stack(uintptr_t required_words)
{
  uintptr_t size = (uintptr_t)(kwel_stack_high - kwel_stack_low);
  uintptr_t in_use = (uintptr_t)(kwel_stack_high - kwel_extern_sp);
  do {
    if (size >= kwel_max_stack_size) kwel_raise_stack_overflow();
    size *= 2;
  } while (size < in_use + required_words);
  kwel_gc_message(VERB_GC_TABLES, "Growing stack to %luk bytes\n", size * sizeof(value) / 1024);

  value *old_low = kwel_stack_low;
  move_stack((value *)kwel_stat_alloc(size * sizeof(value)), size);
  kwel_stat_free(old_low);
}

// Moves the words in use to the block new_low of size words, keeping their
// distance from the high end. The caller frees or keeps the old block.
static void move_stack(value *new_low, uintptr_t size)
{
  uintptr_t in_use = (uintptr_t)(kwel_stack_high - kwel_extern_sp);
  value *new_high = new_low + size;
  // Shift every stack address by the distance between the two high ends.
#define shift(ptr) ((value *)((char *)(ptr) + ((char *)new_high - (char *)kwel_stack_high)))
  memcpy(shift(kwel_extern_sp), kwel_extern_sp, in_use * sizeof(value));
  kwel_trapsp = shift(kwel_trapsp);
  kwel_trap_barrier = shift(kwel_trap_barrier);
  for (value *p = kwel_trapsp; p < new_high; p = (value *)p[1]) p[1] = (value)shift(p[1]);
  value *new_sp = shift(kwel_extern_sp);
#undef shift
  kwel_stack_low = new_low;
  kwel_stack_high = new_high;
  kwel_stack_threshold = new_low + STACK_THRESHOLD_WORDS;
  kwel_extern_sp = new_sp;
}

#ifdef KWEL_TORTURE
// The torture build moves the stack to another block of the same size at
// every stack check, and fills the words the old block held with bytes
// STALE_STACK_BYTE (the word 0xFEFEFEFE: even, so a pointer, and to an
// address a 32-bit process of either host does not have mapped), so that a
// stale pointer into the old block shows. Two blocks take turns: a new block at
// every move cost a fresh mapping and its page faults once the stack passed
// the C library's mapping threshold (about 512 KB on either host), and a
// recursion 100000 calls deep took a minute. The move is not one of the
// program's allocations: injected failures and the count leave it out.
// Without memory for the other block the stack stays put.
#define STALE_STACK_BYTE 0xFE
static value *spare_low = nullptr; // the block the stack left, or nullptr
static uintptr_t spare_words = 0;

extern "C" void kwel_torture_move_stack(void)
{
  if (!kwel_torture_stack) return;
  uintptr_t size = (uintptr_t)(kwel_stack_high - kwel_stack_low);
  if (spare_low != nullptr && spare_words != size) { // the stack has grown since
    kwel_sys_free(spare_low);
    spare_low = nullptr;
  }
  if (spare_low == nullptr) {
    uintptr_t countdown = kwel_fail_alloc_countdown, calls = kwel_sys_alloc_calls;
    kwel_fail_alloc_countdown = 0;
    spare_low = (value *)kwel_sys_malloc(size * sizeof(value));
    kwel_fail_alloc_countdown = countdown;
    kwel_sys_alloc_calls = calls;
    if (spare_low == nullptr) return;
    spare_words = size;
  }
  value *old_low = kwel_stack_low, *old_sp = kwel_extern_sp, *old_high = kwel_stack_high;
  move_stack(spare_low, size);
  memset(old_sp, STALE_STACK_BYTE, (size_t)((char *)old_high - (char *)old_sp));
  spare_low = old_low;
}
#endif

extern "C" void kwel_change_max_stack_size(uintptr_t new_max_words)
{
  uintptr_t floor = (uintptr_t)(kwel_stack_high - kwel_extern_sp) + STACK_THRESHOLD_WORDS;
  if (new_max_words < floor) new_max_words = floor;
  if (new_max_words != kwel_max_stack_size)
    kwel_gc_message(VERB_GC_TABLES, "Changing stack limit to %luk bytes\n",
                    new_max_words * sizeof(value) / 1024);
  kwel_max_stack_size = new_max_words;
}

extern "C" value kwel_ensure_stack_capacity(value required_words)
{
  intptr_t n = int_of_value(required_words);
  if (n > 0 && (uintptr_t)(kwel_extern_sp - kwel_stack_low) < (uintptr_t)n)
    kwel_realloc_stack((uintptr_t)n);
#ifdef KWEL_TORTURE
  else
    kwel_torture_move_stack();
#endif
  return VALUE_UNIT;
}

// Library-local names of the variables above that the interpreter uses.
extern "C" {
KWEL_LOCAL_ALIAS(kwel_stack_threshold)
KWEL_LOCAL_ALIAS(kwel_extern_sp)
KWEL_LOCAL_ALIAS(kwel_trapsp)
}
