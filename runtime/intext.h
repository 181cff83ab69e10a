#ifndef KWEL_INTEXT_H
#define KWEL_INTEXT_H

#include "value.h"

#endif
