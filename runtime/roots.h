#ifndef KWEL_ROOTS_H
#define KWEL_ROOTS_H

#include "value.h"

#endif
