/* meta.h: reflection primitives, terminal-capability stubs and the debugger
   entry points with their state (meta.cpp). Valid C. */
#ifndef KWEL_META_H
#define KWEL_META_H

#include <stdint.h>
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Debugger events. */
#define DBG_EVENT_COUNT 0
#define DBG_BREAKPOINT 1
#define DBG_PROGRAM_START 2
#define DBG_PROGRAM_EXIT 3
#define DBG_TRAP_BARRIER 4
#define DBG_UNCAUGHT_EXCEPTION 5

extern int kwel_debugger_in_use;   /* set before loading when a debugger runs */
extern uintptr_t kwel_event_count; /* DEBUG_EVENT steps left before the next event */

/* Debugger entry points: they do nothing on this platform. */
void kwel_debugger_init(void);
void kwel_debugger(int event);

/* Reflection. */
value kwel_get_global_data(value unit);
value kwel_get_section_table(value unit);
value kwel_reify_bytecode(value prog, value len);
value kwel_realloc_global(value size);
value kwel_get_current_environment(value unit);
value kwel_invoke_traced_function(value codeptr, value env, value arg);

/* Terminal-capability stubs. */
value kwel_terminfo_setup(value vchan);
value kwel_terminfo_backup(value lines);
value kwel_terminfo_standout(value start);
value kwel_terminfo_resume(value lines);

#ifdef __cplusplus
}
#endif

#endif
