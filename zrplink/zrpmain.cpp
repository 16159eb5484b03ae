// The library's load and unload entry: nothing to do for any notification.
//
// The loader runs zrp_library_loaded when the library is loaded into a process (at program start, or by
// dlopen) and zrp_library_unloaded when it is unloaded (at exit, or by the last dlclose); they hand
// zrp_dll_main the process notifications with this shared object's handle. This platform has no
// notification for threads that start and end: the thread notifications are never given.
#include <stdint.h>

#define ZRP_PROCESS_DETACH 0
#define ZRP_PROCESS_ATTACH 1
#define ZRP_THREAD_ATTACH 2
#define ZRP_THREAD_DETACH 3

extern "C" int zrp_dll_main(void* instance, uint32_t reason, void* reserved) {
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

// The C++ runtime's handle of the module this file is linked into.
extern "C" void* __dso_handle;

__attribute__((constructor)) static void zrp_library_loaded(void) {
    (void)zrp_dll_main(&__dso_handle, ZRP_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) static void zrp_library_unloaded(void) {
    (void)zrp_dll_main(&__dso_handle, ZRP_PROCESS_DETACH, nullptr);
}
