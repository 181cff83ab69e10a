// gc_ctrl.cpp: collector initialisation and parameters, and the primitives
// that read and change them, force collections and report statistics.
#include "gc.h"
#include "interp.h"

extern "C" {

// Sets the collector's parameters at start-up or from a six-field record, forces collections, and
// reports statistics in freshly allocated records. Sizes and overheads pass through the
// normalisers before they reach the shared globals. Sizes are words at the interface and bytes in
// the globals, so each direction converts. Requests that do major work empty the minor heap first,
// and those that complete whole cycles run the pending finalisers last.
uintptr_t kwel_percent_max = 500;

#define MINOR_HEAP_MIN 4096
#define MINOR_HEAP_MAX 268435456
#define HEAP_INCR_MIN_WORDS 2048
#define HEAP_INCR_UNIT_WORDS 1024

// Zero becomes 1, so a request for 0 is later reported as 1 by kwel_gc_get.
uintptr_t kwel_norm_pfree(uintptr_t p) { return p == 0 ? 1 : p; }
uintptr_t kwel_norm_pmax(uintptr_t p) { return p; }

// Rounds up to a multiple of 1024 words and then applies the lower bound: 1 becomes 1024 and then
// 2048, while 2049 becomes 3072.
uintptr_t kwel_norm_heapincr(uintptr_t words)
{
  // Leaves room for the 1023 added below; without the clip a count near the top would wrap round
  // to a tiny one.
  if (words > UINTPTR_MAX - HEAP_INCR_UNIT_WORDS) words = UINTPTR_MAX - HEAP_INCR_UNIT_WORDS;
  words = (words + HEAP_INCR_UNIT_WORDS - 1) / HEAP_INCR_UNIT_WORDS * HEAP_INCR_UNIT_WORDS;
  return words < HEAP_INCR_MIN_WORDS ? HEAP_INCR_MIN_WORDS : words;
}

// The bounds apply to the number as passed, whatever its unit: kwel_init_gc passes words,
// kwel_gc_set passes bytes.
uintptr_t kwel_norm_minsize(uintptr_t s)
{
  if (s < MINOR_HEAP_MIN) return MINOR_HEAP_MIN;
  if (s > MINOR_HEAP_MAX) return MINOR_HEAP_MAX;
  return s;
}

void kwel_init_gc(uintptr_t minor_words, uintptr_t major_words, uintptr_t incr_words,
                  uintptr_t percent_free, uintptr_t percent_max)
{
  // Sizes are clipped so that their byte counts fit in a word.
  uintptr_t major_norm = kwel_norm_heapincr(major_words);
  // With 64-bit words the clipped count is 2^61 - 1024, still a multiple of 1024, and its byte
  // count 2^64 - 8192 fits.
  if (major_norm > UINTPTR_MAX / 8) major_norm = UINTPTR_MAX / 8 / 1024 * 1024;
  uintptr_t major_bytes = major_norm * sizeof(value);
  kwel_set_minor_heap_size(sizeof(value) * kwel_norm_minsize(minor_words));
  uintptr_t incr_norm = kwel_norm_heapincr(incr_words);
  if (incr_norm > UINTPTR_MAX / 8) incr_norm = UINTPTR_MAX / 8 / 1024 * 1024;
  kwel_major_heap_increment = sizeof(value) * incr_norm;
  kwel_percent_free = kwel_norm_pfree(percent_free);
  kwel_percent_max = kwel_norm_pmax(percent_max);
  kwel_init_major_heap(major_bytes);
  kwel_gc_message(VERB_GC_PARAMS, "Initial minor heap size: %luk bytes\n",
                  kwel_minor_heap_size / 1024);
  kwel_gc_message(VERB_GC_PARAMS, "Initial major heap size: %luk bytes\n", major_bytes / 1024);
  kwel_gc_message(VERB_GC_PARAMS, "Initial space overhead: %lu%%\n", kwel_percent_free);
  kwel_gc_message(VERB_GC_PARAMS, "Initial max overhead: %lu%%\n", kwel_percent_max);
  kwel_gc_message(VERB_GC_PARAMS, "Initial heap increment: %luk bytes\n",
                  kwel_major_heap_increment / 1024);
}

/* ---- Statistics ---- */

static value copy_double(double d)
{
  value v = kwel_alloc_small(DOUBLE_WORDS, TAG_DOUBLE);
  kwel_store_double_val(v, d);
  return v;
}

// A record whose first n_floats fields are the given floats and whose other
// fields are the given integers.
static value make_record(word_count_t size, const double *floats, word_count_t n_floats,
                         const intptr_t *ints)
{
  value res = 0, d = 0;
  // Both locals are roots because each copy_double can trigger a collection that moves the record.
  ROOTS_PUSH(res, d);
  res = kwel_alloc(size, 0);
  for (word_count_t i = 0; i < n_floats; i++) {
    d = copy_double(floats[i]);
    // An earlier iteration's allocation may have promoted the record while d is still young, so
    // the store goes through kwel_modify instead of a plain assignment.
    kwel_modify(&block_field(res, i), d);
  }
  // Integers are not pointers, so plain stores do. When n_floats equals size this loop does not
  // run and ints may be null.
  for (word_count_t i = n_floats; i < size; i++)
    block_field(res, i) = value_of_int(ints[i - n_floats]);
  ROOTS_RETURN(res);
}

// Takes the totals as of now by adding what the running counters do not yet include. The minor
// heap fills downwards from kwel_young_end, so the distance to kwel_young_ptr is the part in use.
static void current_counters(double *c)
{
  c[0] = kwel_stat_minor_words + (double)(kwel_young_end - kwel_young_ptr) / sizeof(value);
  c[1] = kwel_stat_promoted_words;
  c[2] = kwel_stat_major_words + (double)kwel_allocated_words;
}

// The counters are read before the result is allocated, so the record does not count itself.
// Without a walk, the live, free, largest and fragment figures stay 0 and the chunk count comes
// from the running statistic. Blocks in the minor heap are not part of the live figures.
static value stat_record(int walk)
{
  double c[3];
  current_counters(c);
  intptr_t live = 0, live_blocks = 0, free_words = 0, free_blocks = 0, largest = 0, fragments = 0;
  intptr_t chunks = (intptr_t)kwel_stat_heap_chunks;
  if (walk) {
    chunks = 0;
    for (char *ch = kwel_heap_start; ch != nullptr; ch = chunk_next(ch)) {
      chunks++;
      char *end = ch + chunk_size(ch);
      for (char *hp = ch; hp < end;) {
        header hd = *(header *)hp;
        intptr_t whole = (intptr_t)header_whole_size(hd);
        switch (header_colour(hd)) {
        case COLOUR_WHITE:
          // A header with no fields is a one-word fragment, too small to hold a free-list link; it
          // counts as neither live nor free.
          if (header_size(hd) == 0) {
            fragments++;
          } else if (kwel_gc_phase == PHASE_SWEEP && hp >= kwel_gc_sweep_hp) {
            // During a sweep, white blocks from the sweep pointer on are dead, so they count as
            // free already. One with 3 fields adds 4 words, header included. In the other phases
            // white blocks count as live.
            free_words += whole;
            free_blocks++;
            if (whole > largest) largest = whole;
          } else {
            live += whole;
            live_blocks++;
          }
          break;
        case COLOUR_FREE:
          free_words += whole;
          free_blocks++;
          if (whole > largest) largest = whole;
          break;
        default:
          live += whole;
          live_blocks++;
          break;
        }
        hp += whole * sizeof(value);
      }
    }
  }
  // The order is the record's layout: these twelve follow the three floats, so ints[0] lands in
  // field 3.
  intptr_t ints[12] = {(intptr_t)kwel_stat_minor_collections,
                       (intptr_t)kwel_stat_major_collections,
                       (intptr_t)(kwel_stat_heap_size / sizeof(value)),
                       chunks,
                       live,
                       live_blocks,
                       free_words,
                       free_blocks,
                       largest,
                       fragments,
                       (intptr_t)kwel_stat_compactions,
                       (intptr_t)(kwel_stat_top_heap_size / sizeof(value))};
  return make_record(15, c, 3, ints);
}

value kwel_gc_stat(value unit) { return stat_record(1); }
value kwel_gc_quick_stat(value unit) { return stat_record(0); }

value kwel_gc_counters(value unit)
{
  double c[3];
  current_counters(c);
  return make_record(3, c, 3, nullptr);
}

value kwel_gc_get(value unit)
{
  // kwel_gc_set reads its fields in this same order and these units, so a record obtained here can
  // be altered and passed back.
  intptr_t ints[6] = {(intptr_t)(kwel_minor_heap_size / sizeof(value)),
                      (intptr_t)(kwel_major_heap_increment / sizeof(value)),
                      (intptr_t)kwel_percent_free,
                      (intptr_t)kwel_verb_gc,
                      (intptr_t)kwel_percent_max,
                      (intptr_t)kwel_max_stack_size};
  return make_record(6, nullptr, 0, ints);
}

value kwel_gc_set(value v)
{
  kwel_verb_gc = (uintptr_t)int_of_value(block_field(v, 3));
  kwel_change_max_stack_size((uintptr_t)int_of_value(block_field(v, 5)));

  uintptr_t newpf = kwel_norm_pfree((uintptr_t)int_of_value(block_field(v, 2)));
  if (newpf != kwel_percent_free) {
    kwel_percent_free = newpf;
    kwel_gc_message(VERB_GC_PARAMS, "New space overhead: %d%%\n", kwel_percent_free);
  }
  uintptr_t newpm = kwel_norm_pmax((uintptr_t)int_of_value(block_field(v, 4)));
  if (newpm != kwel_percent_max) {
    kwel_percent_max = newpm;
    kwel_gc_message(VERB_GC_PARAMS, "New max overhead: %d%%\n", kwel_percent_max);
  }
  uintptr_t incr = kwel_norm_heapincr((uintptr_t)int_of_value(block_field(v, 1)));
  if (incr > UINTPTR_MAX / 8) incr = UINTPTR_MAX / 8 / 1024 * 1024;
  uintptr_t newheapincr = sizeof(value) * incr;
  if (newheapincr != kwel_major_heap_increment) {
    kwel_major_heap_increment = newheapincr;
    kwel_gc_message(VERB_GC_PARAMS, "New heap increment size: %luk bytes\n",
                    kwel_major_heap_increment / 1024);
  }
  // The word count is taken as unsigned and the byte count clamped; a
  // negative or huge request ends at one of the bounds.
  intptr_t words = int_of_value(block_field(v, 0));
  // The comparison comes before the multiplication, so the product cannot overflow. A request for
  // 100 words gives 800 bytes, which kwel_norm_minsize raises to 4096.
  uintptr_t bytes = words < 0 ? 0
                    : (uintptr_t)words > MINOR_HEAP_MAX / sizeof(value)
                        ? MINOR_HEAP_MAX
                        : (uintptr_t)words * sizeof(value);
  uintptr_t newminsize = kwel_norm_minsize(bytes);
  if (newminsize != kwel_minor_heap_size) {
    kwel_gc_message(VERB_GC_PARAMS, "New minor heap size: %luk bytes\n", newminsize / 1024);
    // The resize comes last: v is not a registered root here, and no field of it is read after
    // this call.
    kwel_set_minor_heap_size(newminsize);
  }
  return VALUE_UNIT;
}

value kwel_gc_minor(value unit)
{
  kwel_minor_collection();
  return VALUE_UNIT;
}

// The compaction test after an explicit major collection.
static void test_and_compact(void)
{
  double heap_words = (double)(kwel_stat_heap_size / sizeof(value));
  // Free words as a percentage of the words in use: 80 free out of 100 gives 400, and 90 free
  // gives 900.
  float fp = (float)(100.0 * (double)kwel_fl_cur_size / (heap_words - (double)kwel_fl_cur_size));
  // Written as a negated comparison so that it also catches NaN. A wholly free heap divides by
  // zero and gives infinity, which is capped before the conversion to an integer.
  if (!(fp < 1000000.0f)) fp = 1000000.0f;
  kwel_gc_message(VERB_GC_COMPACT_DECIDE, "Estimated overhead (lower bound) = %lu%%\n",
                  (uintptr_t)fp);
  if (fp >= (float)kwel_percent_max && kwel_stat_heap_chunks > 1) {
    kwel_gc_message(VERB_GC_COMPACT_DECIDE, "Automatic compaction triggered.\n", 0);
    kwel_compact_heap();
  }
}

value kwel_gc_major(value unit)
{
  kwel_gc_message(VERB_GC_MAJOR, "Major GC cycle requested\n", 0);
  // Young blocks may hold the only pointers to major blocks, so they are moved out before marking
  // is completed.
  kwel_empty_minor_heap();
  kwel_finish_major_cycle();
  test_and_compact();
  kwel_final_do_calls();
  return VALUE_UNIT;
}

value kwel_gc_full_major(value unit)
{
  kwel_gc_message(VERB_GC_MAJOR, "Full major GC cycle requested\n", 0);
  kwel_empty_minor_heap();
  kwel_finish_major_cycle();
  // Finalisers can drop the last references to other blocks and can allocate young ones. Hence the
  // minor heap is emptied again and a second cycle run to reclaim what they released.
  kwel_final_do_calls();
  kwel_empty_minor_heap();
  kwel_finish_major_cycle();
  test_and_compact();
  kwel_final_do_calls();
  return VALUE_UNIT;
}

value kwel_gc_major_slice(value n)
{
  kwel_empty_minor_heap();
  // n is an immediate integer, so it needs no root across the minor collection above.
  return value_of_int(kwel_major_collection_slice(int_of_value(n)));
}

value kwel_gc_compaction(value unit)
{
  kwel_empty_minor_heap();
  kwel_finish_major_cycle();
  // The first call may only complete a cycle already under way, whose marks can keep blocks that
  // have since died. The second cycle marks afresh, so compaction moves fewer dead blocks. Unlike
  // test_and_compact, the compaction here does not depend on kwel_percent_max.
  kwel_finish_major_cycle();
  kwel_compact_heap();
  kwel_final_do_calls();
  return VALUE_UNIT;
}

} // extern "C"
