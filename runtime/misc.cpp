// misc.cpp: the growable pointer table, page-aligned allocation, fatal
// errors and the collector's verbose messages.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "gc.h"
#include "kwel_assert.h"

extern "C" {

// Table storage goes through kwel_stat_alloc and kwel_stat_resize, which raise on failure, whereas
// kwel_aligned_malloc returns null. The fatal-error functions flush their message and end the
// process. kwel_gc_message returns normally and filters by the mask below.
uintptr_t kwel_verb_gc = 0;

void kwel_ext_table_init(ext_table *tbl, int init_capa)
{
  tbl->size = 0;
  tbl->capacity = init_capa;
  tbl->contents = (void **)kwel_stat_alloc(sizeof(void *) * (byte_count_t)init_capa);
}

int kwel_ext_table_add(ext_table *tbl, void *ptr)
{
  if (tbl->size >= tbl->capacity) {
    // A capacity of zero starts at 8, as doubling it would never make room.
    int capa = tbl->capacity > 0 ? tbl->capacity * 2 : 8;
    tbl->contents = (void **)kwel_stat_resize(tbl->contents, sizeof(void *) * (byte_count_t)capa);
    // Updated only after the resize succeeds, so an exception leaves the table as it was.
    tbl->capacity = capa;
  }
  int res = tbl->size;
  tbl->contents[res] = ptr;
  tbl->size++;
  return res;
}

void kwel_ext_table_free(ext_table *tbl, int free_entries)
{
  if (free_entries)
    for (int i = 0; i < tbl->size; i++) kwel_stat_free(tbl->contents[i]);
  kwel_stat_free(tbl->contents);
  tbl->contents = nullptr;
  tbl->size = tbl->capacity = 0;
}

char *kwel_aligned_malloc(byte_count_t size, int modulo, void **raw)
{
  char *p = (char *)kwel_sys_malloc(size + HEAP_PAGE_SIZE);
  *raw = p;
  if (p == nullptr) return nullptr;
  uintptr_t above = (uintptr_t)p + (uintptr_t)modulo;
  // With raw at 10000 and modulo 32, above is 10032, aligned is 12288 and the result is 12256. The
  // shift is 1 to 4096 bytes, which the extra page covers.
  uintptr_t aligned = (above / HEAP_PAGE_SIZE + 1) * HEAP_PAGE_SIZE;
  return (char *)(aligned - (uintptr_t)modulo);
}

void kwel_assert_failed(const char *file, int line, const char *cond)
{
  fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, cond);
  fflush(stderr);
  abort();
}

void kwel_fatal_error(const char *msg)
{
  fputs(msg, stderr);
  fflush(stderr);
  exit(2);
}

void kwel_fatal_error_arg(const char *fmt, const char *arg)
{
  fprintf(stderr, fmt, arg);
  fflush(stderr);
  exit(2);
}

void kwel_fatal_error_arg2(const char *fmt1, const char *arg1, const char *fmt2, const char *arg2)
{
  fprintf(stderr, fmt1, arg1);
  fprintf(stderr, fmt2, arg2);
  fflush(stderr);
  exit(2);
}

void kwel_gc_message(int level, const char *fmt, uintptr_t arg)
{
  // Level 0 has no bits and never prints.
  if (level < 0 || ((uintptr_t)level & kwel_verb_gc) != 0) {
    fprintf(stderr, fmt, arg);
    fflush(stderr);
  }
}

} // extern "C"
