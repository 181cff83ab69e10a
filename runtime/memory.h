#ifndef KWEL_MEMORY_H
#define KWEL_MEMORY_H

#include "value.h"

#endif
