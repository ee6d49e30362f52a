/*
 * Takes over the object: if the table gives no handle, it is deleted here.
 */
#include "posix/kernel_object.h"

namespace posix {

HANDLE ToHandle(KernelObject* object) {
    HANDLE handle = handle_table::Open(object);
    if (handle == nullptr) delete object;
    return handle;
}

}  // namespace posix
