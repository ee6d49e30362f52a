/*
 * Hands an object to the handle table, deleting it if refused.
 */
#include "linux/internal/kernel_object.h"

namespace linux_layer {

HANDLE ToHandle(KernelObject* object) {
    HANDLE handle = handle_table::Open(object);
    if (handle == nullptr) delete object;
    return handle;
}

}  // namespace linux_layer
