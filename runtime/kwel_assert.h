/* kwel_assert.h: KWEL_ASSERT (cond) checks an invariant that a comment
   states. It is compiled in only when KWEL_DEBUG_CHECKS is defined (the
   debug, sanitize and torture builds); otherwise it expands to nothing and
   its condition is not evaluated, so release code is unchanged. A failed
   check prints the file, the line and the condition to standard error and
   aborts. Valid C. */
#ifndef KWEL_ASSERT_H
#define KWEL_ASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

void kwel_assert_failed(const char *file, int line, const char *cond) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#ifdef KWEL_DEBUG_CHECKS
#define KWEL_ASSERT(cond) ((cond) ? (void)0 : kwel_assert_failed(__FILE__, __LINE__, #cond))
#else
#define KWEL_ASSERT(cond) ((void)0)
#endif

#endif
