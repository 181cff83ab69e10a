#ifndef KWEL_MISC_H
#define KWEL_MISC_H

#include "value.h"

#endif
