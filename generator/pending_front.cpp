// Placeholders for the phases after reading, until their real definitions
// exist. Each is a weak no-op, so a real definition elsewhere wins.
#include "defs.h"

__attribute__((weak)) void lr0(void) {}
__attribute__((weak)) void lalr(void) {}
__attribute__((weak)) void make_parser(void) {}
__attribute__((weak)) void verbose(void) {}
__attribute__((weak)) void output(void) {}
__attribute__((weak)) int outline = 0;
