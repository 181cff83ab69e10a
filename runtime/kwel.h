/* kwel.h: the exported native interface of the runtime, usable from C and
   C++. An extension library of primitives includes only this header; so
   does a program that embeds the runtime and starts it with kwel_main or
   kwel_startup_code (startup.h). */
#ifndef KWEL_H
#define KWEL_H

#include "value.h"
#include "misc.h"
#include "memory.h"
#include "roots.h"
#include "gc_ctrl.h"
#include "fail.h"
#include "callback.h"
#include "signals.h"
#include "custom.h"
#include "io.h"
#include "intext.h"
#include "md5.h"
#include "engines.h"
#include "ints.h"
#include "floats.h"
#include "compare.h"
#include "obj.h"
#include "startup.h"

#endif
