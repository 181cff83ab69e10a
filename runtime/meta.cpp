/* meta.cpp: reflection primitives (global data, section table, bytecode
   built at run time, the tracing trampoline), the terminal-capability
   stubs and the debugger entry points, which do nothing on this platform
   (kwel_debugger_in_use stays 0). */
#include <string.h>

#include "fail.h"
#include "interp.h"
#include "intext.h"
#include "memory.h"
#include "misc.h"
#include "roots.h"
#include "meta.h"
#include "startup.h"

extern "C" {
int kwel_debugger_in_use = 0;
uintptr_t kwel_event_count = 0;
}

/* ---- Debugger entry points ---- */

extern "C" void kwel_debugger_init(void) {}

extern "C" void kwel_debugger(int event) {}

/* ---- Reflection ---- */

extern "C" value kwel_get_global_data(value unit) { return kwel_global_data; }

extern "C" value kwel_realloc_global(value size)
{
  intptr_t n = int_of_value(size);
  word_count_t actual = block_size(kwel_global_data);
  /* A negative count is below every size (compared as unsigned, its
     rounded size would wrap to a block smaller than the old one). */
  if (n >= 0 && (word_count_t)n >= actual) {
    word_count_t requested = (word_count_t)n;
    requested = (requested + 0x100) & ~(word_count_t)0xFF;
    kwel_gc_message(VERB_GC_TABLES, "Growing global data to %lu entries\n", requested);
    value new_data = kwel_alloc_shr(requested, 0);
    word_count_t i;
    for (i = 0; i < actual; i++)
      kwel_initialize(&block_field(new_data, i), block_field(kwel_global_data, i));
    for (; i < requested; i++) block_field(new_data, i) = value_of_int(0);
    kwel_global_data = new_data;
  }
  return VALUE_UNIT;
}

extern "C" value kwel_get_section_table(value unit)
{
  if (kwel_section_table == nullptr) kwel_raise_not_found();
  return kwel_input_value_from_block(kwel_section_table, (long)kwel_section_table_size);
}

extern "C" value kwel_reify_bytecode(value prog, value len)
{
  code_t code = (code_t)prog;
  byte_count_t size = (byte_count_t)int_of_value(len);
  kwel_thread_code(code, size);
  kwel_prepare_bytecode(code, size);
  value clos = kwel_alloc_small(1, TAG_CLOSURE);
  block_field(clos, 0) = (value)code;
  return clos;
}

extern "C" value kwel_get_current_environment(value unit) { return *kwel_extern_sp; }

extern "C" value kwel_invoke_traced_function(value codeptr, value env, value arg)
{
  /* Moves the six top words four words down, then fills the freed words with
     a return frame into the traced code and its argument. */
  value *osp = kwel_extern_sp;
  value *nsp = osp - 4;
  kwel_extern_sp = nsp;
  for (int i = 0; i < 6; i++) nsp[i] = osp[i];
  nsp[6] = codeptr;
  nsp[7] = env;
  nsp[8] = value_of_int(0);
  nsp[9] = arg;
  return VALUE_UNIT;
}

/* ---- Terminal stubs ---- */

extern "C" value kwel_terminfo_setup(value vchan) { return value_of_int(1); }

extern "C" value kwel_terminfo_backup(value lines) { kwel_invalid_argument("Terminfo.backup"); }

extern "C" value kwel_terminfo_standout(value start) { kwel_invalid_argument("Terminfo.standout"); }

extern "C" value kwel_terminfo_resume(value lines) { kwel_invalid_argument("Terminfo.resume"); }
