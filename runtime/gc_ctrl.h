#ifndef KWEL_GC_CTRL_H
#define KWEL_GC_CTRL_H

#include "value.h"

#endif
