#ifndef KWEL_CUSTOM_H
#define KWEL_CUSTOM_H

#include "value.h"

#endif
