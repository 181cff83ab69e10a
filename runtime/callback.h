#ifndef KWEL_CALLBACK_H
#define KWEL_CALLBACK_H

#include "value.h"

#endif
