/* prims.h: the table of primitives called by number from bytecode, the
   built-in primitives, shared libraries of primitives and the primitives
   of the language's dynamic loader. */
#ifndef KWEL_PRIMS_H
#define KWEL_PRIMS_H

#include "misc.h"
#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef value (*c_primitive)(void);

/* Entry i is the function of primitive number i. */
extern ext_table kwel_prim_table;
/* Directories searched for shared libraries while the table is built. */
extern ext_table kwel_shared_libs_path;
/* The built-in primitives and their names, in the same order, each array
   ended by a null entry. The names are constant; the functions are filled
   by kwel_init_builtin_primitives, which start-up calls first. */
extern c_primitive kwel_builtin_cprim[];
extern const char *kwel_names_of_builtin_cprim[];
#define KWEL_BUILTIN_PRIM_COUNT 249
void kwel_init_builtin_primitives(void);

/* Builds kwel_prim_table from the DLPT, DLLS and PRIM sections (each a
   sequence of NUL-terminated strings ended by an empty one; the first two
   may be null). Fatal when a library or a primitive is missing. */
void kwel_build_primitive_table(char *lib_path, char *libs, char *req_prims);
/* kwel_prim_table = the built-in primitives in table order. */
void kwel_build_primitive_table_builtin(void);

/* Dynamic-loading primitives. */
value kwel_dynlink_open_lib(value mode, value filename);
value kwel_dynlink_close_lib(value handle);
value kwel_dynlink_lookup_symbol(value handle, value symbolname);
value kwel_dynlink_add_primitive(value handle);
value kwel_dynlink_get_current_libs(value unit);

#ifdef __cplusplus
}
#endif

#endif
