#ifndef KWEL_MD5_H
#define KWEL_MD5_H

#include "value.h"

#endif
