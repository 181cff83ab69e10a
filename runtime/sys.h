/* sys.h: system primitives (arguments, environment, files, commands, time,
   exit) and the conversion of errno into the system-error exception.
   Valid C. */
#ifndef KWEL_SYS_H
#define KWEL_SYS_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The argument of kwel_sys_error meaning "no name". */
#define NO_ARG VALUE_UNIT

/* The executable's path as start-up resolved it. */
extern char *kwel_exe_name;

/* Records the executable name and the program's argument vector. */
void kwel_sys_init(char *exe_name, char **argv);
/* Raises the system-error exception with strerror(errno), prefixed by
   "arg: " unless arg is NO_ARG. */
void kwel_sys_error(value arg) __attribute__((noreturn));
/* The blocked-I/O exception for EAGAIN, else kwel_sys_error. */
void kwel_sys_io_error(value arg) __attribute__((noreturn));

value kwel_sys_exit(value retcode);
value kwel_sys_open(value path, value flags, value perm);
value kwel_sys_close(value fd);
value kwel_sys_file_exists(value name);
value kwel_sys_is_directory(value name);
value kwel_sys_remove(value name);
value kwel_sys_rename(value oldname, value newname);
value kwel_sys_chdir(value dirname);
value kwel_sys_getcwd(value unit);
value kwel_sys_getenv(value var);
value kwel_sys_get_argv(value unit);
value kwel_sys_system_command(value command);
value kwel_sys_time(value unit);
value kwel_sys_random_seed(value unit);
value kwel_sys_get_config(value unit);
value kwel_sys_read_directory(value path);

#ifdef __cplusplus
}
#endif

#endif
