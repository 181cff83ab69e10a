/* startup.h: the bytecode executable format and the entries of the runtime.
   An executable is read from its end: a 16-byte trailer (section count and
   magic), before it a table of (name, length) entries, before that the
   sections themselves, contiguous, in table order. Valid C. */
#ifndef KWEL_STARTUP_H
#define KWEL_STARTUP_H

#include <stdint.h>
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BYTECODE_MAGIC "Kwel1999X008"
#define TRAILER_SIZE 16
#define OPEN_FAILED (-1)
#define NOT_BYTECODE (-2)

struct section_entry {
  char name[4]; /* 4 ASCII bytes, no terminator */
  uint32_t len; /* big-endian on disk, host order once read */
};

struct bytecode_trailer {
  uint32_t num_sections; /* host order */
  char magic[12];
  struct section_entry *section; /* num_sections entries, kwel_stat_alloc */
};

/* Opens *name (replaced by the path kwel_search_exe_in_path finds) and
   checks its trailer. Returns the descriptor, OPEN_FAILED or NOT_BYTECODE.
   Without do_open_script a file starting with "#!" is rejected. */
int kwel_attempt_open(char **name, struct bytecode_trailer *trail, int do_open_script);
/* Allocates and reads the section table of trail. */
void kwel_read_section_descriptors(int fd, struct bytecode_trailer *trail);
/* Positions fd on the section (the last one of that name) and returns its
   length, or -1 when there is none. */
int32_t kwel_seek_optional_section(int fd, struct bytecode_trailer *trail, const char *name);
/* The same; a missing section is fatal. */
int32_t kwel_seek_section(int fd, struct bytecode_trailer *trail, const char *name);

/* Runs the executable named by argv (or argv[0] itself); returns when the
   program halts. */
void kwel_main(char **argv);
/* Runs code already in memory (threaded in place) with its marshaled global
   data and section table. */
void kwel_startup_code(int32_t *code, uintptr_t code_size, char *data, uintptr_t data_size,
                       char *section_table, uintptr_t section_table_size, char **argv);

/* The marshaled section table kept by kwel_startup_code, or null. */
extern char *kwel_section_table;
extern uintptr_t kwel_section_table_size;
/* Set by the parameter letter p: the parser engine traces its actions. */
extern int kwel_parser_trace;

#ifdef __cplusplus
}
#endif

#endif
