#ifndef KWEL_FAIL_H
#define KWEL_FAIL_H

#include "value.h"

#endif
