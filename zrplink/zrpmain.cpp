// The library's load and unload entry: nothing to do for any notification.
#include <stdint.h>

#define ZRP_PROCESS_DETACH 0
#define ZRP_PROCESS_ATTACH 1
#define ZRP_THREAD_ATTACH 2
#define ZRP_THREAD_DETACH 3

extern "C" int zrp_dll_main(void *instance, uint32_t reason, void *reserved)
{
    (void)instance;
    (void)reserved;
    switch (reason) {
    case ZRP_PROCESS_ATTACH:
    case ZRP_THREAD_ATTACH:
    case ZRP_THREAD_DETACH:
    case ZRP_PROCESS_DETACH:
        break;
    }
    return 1;
}
