// Message boxes: a line on stderr.

#include <cstdio>

#include "win32_internal.h"

using namespace w32;

extern "C" {

int MessageBox(const char* text, const char* caption, UINT type) {
    (void)type;
    static locks::Mutex lock;
    locks::MutexLock guard(&lock);
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    std::fflush(stderr);
    return IDOK;
}

}  // extern "C"
