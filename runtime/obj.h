/* obj.h: primitives on the representation of values (tags, blocks, lazy
   forwarding, public methods) and raw memory outside the heap. Valid C. */
#ifndef KWEL_OBJ_H
#define KWEL_OBJ_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of kwel_obj_tag for values that are not blocks in the heap. */
#define OBJ_TAG_INT 1000
#define OBJ_TAG_OUT_OF_HEAP 1001

value kwel_obj_is_block(value v);
value kwel_obj_tag(value v);
value kwel_obj_set_tag(value v, value t);
value kwel_obj_block(value t, value n);
value kwel_obj_dup(value v);
value kwel_obj_truncate(value v, value n);
value kwel_lazy_follow_forward(value v);
value kwel_lazy_make_forward(value v);
value kwel_get_public_method(value obj, value tag);
value kwel_static_alloc(value n);
value kwel_static_free(value p);
value kwel_static_resize(value p, value n);
value kwel_static_release_bytecode(value p, value n);

#ifdef __cplusplus
}
#endif

#endif
