#ifndef KWEL_IO_H
#define KWEL_IO_H

#include "value.h"

#endif
