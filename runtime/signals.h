#ifndef KWEL_SIGNALS_H
#define KWEL_SIGNALS_H

#include "value.h"

#endif
