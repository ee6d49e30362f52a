// Included by every header of linux/internal/. The machinery under the
// layer's public headers is for the layer itself and for the targets that say
// they reach into it by linking sync_platform_internal, which defines
// SYNC_PLATFORM_INTERNAL: anything else that includes one stops here.
#pragma once

#if !defined(SYNC_PLATFORM_INTERNAL)
#error "linux/internal/ is the layer's machinery: link sync_platform_internal to include it"
#endif
