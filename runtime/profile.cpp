// profile.cpp: two profiles written as folded stacks at exit, the input of
// flame-graph tools (one line per distinct stack, root first, frames joined
// by ';', then a space and the count).
//
// Processor time (KWEL_PROFILE): the host's timer of processor time adds
// periods to kwel_profile_ticks and sets kwel_something_to_do; at the next
// safe point kwel_process_event calls kwel_profile_sample, which walks the
// interpreter stack the way the backtrace does (every word in the code is a
// return address; the word after it is the caller's closure) and adds the
// ticks to that stack in a hash table. Nothing on that path allocates in the
// heap: the tables come from the system allocator.
//
// Allocated words (KWEL_ALLOC_PROFILE): the minor heap's limit is kept at
// its end, so that every minor allocation takes the slow path, which counts
// the words at the site kwel_site_pc (kept by the interpreter) before it
// allocates; kwel_alloc_shr counts the major blocks. The counts are exact.
//
// A frame is "ENTRY+DELTA": the code offset in bytes of the function's
// entry (from the closure) and that of the position from the entry, or
// "?+OFFSET" when the entry is unknown; "FILE:LINE:" is put in front when
// the DBUG section has an event at the position.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backtrace.h"
#include "gc.h"
#include "local_names.h"
#include "memory.h"
#include "minor_gc.h"
#include "misc.h"
#include "profile.h"
#include "signals.h"

extern "C" {
volatile uintptr_t kwel_profile_ticks = 0;
int kwel_profile_signal = -1;
int kwel_alloc_profile_on = 0;
code_t kwel_site_pc = nullptr;
// The interpreter's name for kwel_site_pc (local_names.h).
KWEL_LOCAL_ALIAS(kwel_site_pc)
}

#define NO_ENTRY 0xFFFFFFFFu
#define MAX_FRAMES 256
// A frame of a stack: code offsets of the position and of its function's
// entry (NO_ENTRY when unknown).
struct frame {
  uint32_t pos, entry;
};

static FILE *time_file, *alloc_file;
static long time_hz;
static int time_on;               // the timer runs
static int program_prof_action;   // the program's action for the timer's signal
static uintptr_t dropped_samples; // ticks lost when the tables could not grow

static bool in_code(uintptr_t p)
{
  uintptr_t c = (uintptr_t)kwel_start_code;
  return p >= c && p < c + kwel_code_size;
}

// The code offset of the entry of the closure env, or NO_ENTRY.
static uint32_t entry_of(value env)
{
  if (!is_block(env) || (env & 3) != 0 || !(is_young(env) || is_in_heap(env))) return NO_ENTRY;
  tag_t tag = block_tag(env);
  if (tag != TAG_CLOSURE && tag != TAG_INFIX) return NO_ENTRY;
  value code = block_field(env, 0);
  if (!in_code(code)) return NO_ENTRY;
  return (uint32_t)(code - (uintptr_t)kwel_start_code);
}

// ---- Stacks of the time profile ----

struct stack_entry {
  uint32_t hash, depth, start; // start: index of the first frame in the pool
  uint32_t truncated;
  uint64_t count;
};
static struct stack_entry *stacks; // open addressing, capacity a power of 2
static uint32_t stack_capacity, stack_count;
static struct frame *pool;
static uint32_t pool_used, pool_capacity;

static uint32_t hash_frames(const struct frame *f, uint32_t n, uint32_t truncated)
{
  uint32_t h = 2166136261u ^ truncated;
  for (uint32_t i = 0; i < n; i++) {
    h = (h ^ f[i].pos) * 16777619u;
    h = (h ^ (h >> 15)) * 2246822519u;
  }
  return h | 1; // 0 marks a free slot
}

static bool grow_stacks(void)
{
  uint32_t cap = stack_capacity ? stack_capacity * 2 : 1024;
  struct stack_entry *t = (struct stack_entry *)kwel_sys_malloc(cap * sizeof *t);
  if (t == nullptr) return false;
  memset(t, 0, cap * sizeof *t);
  for (uint32_t i = 0; i < stack_capacity; i++) {
    if (stacks[i].hash == 0) continue;
    uint32_t j = stacks[i].hash & (cap - 1);
    while (t[j].hash != 0) j = (j + 1) & (cap - 1);
    t[j] = stacks[i];
  }
  if (stacks != nullptr) kwel_sys_free(stacks);
  stacks = t;
  stack_capacity = cap;
  return true;
}

static void add_stack(const struct frame *f, uint32_t n, uint32_t truncated, uintptr_t ticks)
{
  if ((stack_count + 1) * 2 > stack_capacity && !grow_stacks()) {
    dropped_samples += ticks;
    return;
  }
  uint32_t h = hash_frames(f, n, truncated);
  uint32_t j = h & (stack_capacity - 1);
  for (; stacks[j].hash != 0; j = (j + 1) & (stack_capacity - 1)) {
    struct stack_entry *e = &stacks[j];
    if (e->hash == h && e->depth == n && e->truncated == truncated &&
        memcmp(pool + e->start, f, n * sizeof *f) == 0) {
      e->count += ticks;
      return;
    }
  }
  if (pool_used + n > pool_capacity) {
    uint32_t cap = pool_capacity ? pool_capacity * 2 : 4096;
    while (cap < pool_used + n) cap *= 2;
    struct frame *p = (struct frame *)kwel_sys_realloc(pool, cap * sizeof *p);
    if (p == nullptr) {
      dropped_samples += ticks;
      return;
    }
    pool = p;
    pool_capacity = cap;
  }
  memcpy(pool + pool_used, f, n * sizeof *f);
  stacks[j] = (struct stack_entry){h, n, pool_used, truncated, ticks};
  pool_used += n;
  stack_count++;
}

extern "C" void kwel_profile_add_ticks(uintptr_t n)
{
  __atomic_fetch_add(&kwel_profile_ticks, n, __ATOMIC_SEQ_CST);
  kwel_something_to_do = 1;
}

extern "C" void kwel_profile_sample(void)
{
  uintptr_t ticks = __atomic_exchange_n(&kwel_profile_ticks, 0, __ATOMIC_SEQ_CST);
  if (ticks == 0 || stacks == nullptr) return;
  // Leaf first: the pc of the event frame, then every return address up to
  // the bottom of the stack. A word in the code followed by a stack address
  // is the handler of a trap frame, not a call.
  struct frame f[MAX_FRAMES];
  uint32_t n = 0, truncated = 0;
  for (value *p = kwel_extern_sp; p < kwel_stack_high; p++) {
    if (!in_code(*p)) continue;
    value next = p + 1 < kwel_stack_high ? p[1] : VALUE_UNIT;
    if (next >= (value)kwel_stack_low && next <= (value)kwel_stack_high) continue;
    if (n == MAX_FRAMES) {
      truncated = 1;
      break;
    }
    f[n].pos = (uint32_t)(*p - (uintptr_t)kwel_start_code);
    f[n].entry = entry_of(next);
    n++;
  }
  add_stack(f, n, truncated, ticks);
}

extern "C" int kwel_profile_signal_action(int action)
{
  int old = program_prof_action;
  program_prof_action = action;
  return old;
}

// ---- Allocation sites ----

struct site_entry {
  uint32_t key; // position * 2 + (1 for major); 0 for a free slot is avoided by +1
  uint32_t entry;
  uint64_t words;
};
static struct site_entry *sites;
static uint32_t site_capacity, site_count;
static uintptr_t dropped_words;
#define NO_SITE 0x7FFFFFFFu

static bool grow_sites(void)
{
  uint32_t cap = site_capacity ? site_capacity * 2 : 256;
  struct site_entry *t = (struct site_entry *)kwel_sys_malloc(cap * sizeof *t);
  if (t == nullptr) return false;
  memset(t, 0, cap * sizeof *t);
  for (uint32_t i = 0; i < site_capacity; i++) {
    if (sites[i].key == 0) continue;
    uint32_t j = (sites[i].key * 2654435761u) & (cap - 1);
    while (t[j].key != 0) j = (j + 1) & (cap - 1);
    t[j] = sites[i];
  }
  if (sites != nullptr) kwel_sys_free(sites);
  sites = t;
  site_capacity = cap;
  return true;
}

// Counts words at the current site; env_slot: where the closure of the
// allocating function lies above kwel_extern_sp.
static void count_site(int major, uintptr_t words, int env_slot)
{
  code_t pc = kwel_site_pc;
  uint32_t pos = pc != nullptr && in_code((uintptr_t)pc)
                     ? (uint32_t)((char *)pc - (char *)kwel_start_code)
                     : NO_SITE;
  uint32_t key = (pos * 2 + (uint32_t)major) + 1;
  if ((site_count + 1) * 2 > site_capacity && !grow_sites()) {
    dropped_words += words;
    return;
  }
  uint32_t j = (key * 2654435761u) & (site_capacity - 1);
  while (sites[j].key != 0 && sites[j].key != key) j = (j + 1) & (site_capacity - 1);
  if (sites[j].key == 0) {
    uint32_t entry = NO_ENTRY;
    if (pos != NO_SITE && kwel_extern_sp + env_slot < kwel_stack_high)
      entry = entry_of(kwel_extern_sp[env_slot]);
    sites[j] = (struct site_entry){key, entry, 0};
    site_count++;
  }
  sites[j].words += words;
}

extern "C" void kwel_alloc_profile_minor(uintptr_t bytes, int in_instr)
{
  // With the limit at the end the limit test always fails first, so the
  // torture build's forced collections are asked for here.
#ifdef KWEL_TORTURE
  bool forced = kwel_torture_tick() != 0;
#else
  bool forced = false;
#endif
  if ((uintptr_t)(kwel_young_ptr - kwel_young_start) < bytes || forced) kwel_minor_collection();
  count_site(0, bytes / sizeof(value), in_instr ? 1 : 0);
}

extern "C" void kwel_alloc_profile_major(uintptr_t words)
{
  // Blocks that a minor collection promotes were counted when allocated.
  if (kwel_in_minor_collection) return;
  count_site(1, words, 0);
}

// ---- Writing ----

// One frame's text into buf; ';' and blanks, which separate frames and the
// count, become '_'.
static void frame_text(char *buf, size_t size, uint32_t pos, uint32_t entry, bool names)
{
  char where[200];
  size_t n = 0;
  buf[0] = 0;
  if (names && kwel_debug_position((intptr_t)pos, where, sizeof where)) {
    n = (size_t)snprintf(buf, size, "%s:", where);
    if (n >= size) n = size - 1;
  }
  if (entry != NO_ENTRY)
    snprintf(buf + n, size - n, "%lu+%lu", (unsigned long)entry, (unsigned long)(pos - entry));
  else
    snprintf(buf + n, size - n, "?+%lu", (unsigned long)pos);
  for (char *c = buf; *c; c++)
    if (*c == ';' || *c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') *c = '_';
}

static void write_time_profile(bool names)
{
  char text[256];
  for (uint32_t i = 0; i < stack_capacity; i++) {
    struct stack_entry *e = &stacks[i];
    if (e->hash == 0 || e->count == 0) continue;
    bool first = true;
    if (e->truncated) {
      fputs("[truncated]", time_file);
      first = false;
    }
    for (uint32_t k = e->depth; k-- > 0;) {
      struct frame *f = &pool[e->start + k];
      frame_text(text, sizeof text, f->pos, f->entry, names);
      if (!first) fputc(';', time_file);
      fputs(text, time_file);
      first = false;
    }
    if (first) fputs("[empty]", time_file);
    fprintf(time_file, " %llu\n", (unsigned long long)e->count);
  }
  if (dropped_samples) fprintf(time_file, "[dropped] %llu\n", (unsigned long long)dropped_samples);
  fclose(time_file);
  time_file = nullptr;
}

static void write_alloc_profile(bool names)
{
  char text[256];
  for (uint32_t i = 0; i < site_capacity; i++) {
    struct site_entry *s = &sites[i];
    if (s->key == 0 || s->words == 0) continue;
    uint32_t pos = (s->key - 1) / 2;
    const char *heap = ((s->key - 1) & 1) ? "major" : "minor";
    if (pos == NO_SITE)
      snprintf(text, sizeof text, "[runtime]");
    else
      frame_text(text, sizeof text, pos, s->entry, names);
    fprintf(alloc_file, "%s;%s %llu\n", heap, text, (unsigned long long)s->words);
  }
  if (dropped_words) fprintf(alloc_file, "[dropped] %llu\n", (unsigned long long)dropped_words);
  fclose(alloc_file);
  alloc_file = nullptr;
}

// At exit, also after an uncaught exception or the exit primitive: the
// timer stops and counting ends before anything is written (reading the
// debug information allocates).
static void write_profiles(void)
{
  if (time_on) {
    kwel_host_profile_timer_stop();
    time_on = 0;
  }
  if (kwel_alloc_profile_on) {
    kwel_alloc_profile_on = 0;
    kwel_young_limit = kwel_young_start;
  }
  // Positions come from the DBUG section, read into the heap; not while a
  // collection was cut short by a fatal error.
  bool names = !kwel_in_minor_collection && kwel_start_code != nullptr;
  // Opening the executable again must not add to the program's messages.
  uintptr_t verbosity = kwel_verb_gc;
  kwel_verb_gc = 0;
  if (alloc_file != nullptr) write_alloc_profile(names);
  if (time_file != nullptr) write_time_profile(names);
  kwel_verb_gc = verbosity;
}

static FILE *open_profile(const char *path, const char *what)
{
  if (path == nullptr || *path == 0) return nullptr;
  FILE *f = fopen(path, "wb");
  if (f == nullptr)
    fprintf(stderr, "Warning: cannot open the %s file %s; it is not written\n", what, path);
  return f;
}

extern "C" void kwel_profile_init(const char *time_path, long hz, const char *alloc_path)
{
  time_file = open_profile(time_path, "profile");
  alloc_file = open_profile(alloc_path, "allocation profile");
  if (time_file != nullptr) {
    time_hz = hz;
    if (!grow_stacks()) {
      fclose(time_file);
      time_file = nullptr;
    }
  }
  if (alloc_file != nullptr) {
    if (grow_sites()) {
      kwel_alloc_profile_on = 1;
      if (kwel_young_end != nullptr) kwel_young_limit = kwel_young_end;
    } else {
      fclose(alloc_file);
      alloc_file = nullptr;
    }
  }
  if (time_file != nullptr || alloc_file != nullptr) atexit(write_profiles);
}

extern "C" void kwel_profile_start(void)
{
  if (time_file == nullptr || time_on) return;
  if (kwel_host_profile_timer_start(time_hz) != 0) {
    fprintf(stderr, "Warning: cannot start the profiling timer; no profile of time is taken\n");
    return;
  }
  time_on = 1;
}
