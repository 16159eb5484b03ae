// String codec: placeholder row until the text representation lands. Every message has no form
// in it yet, and no text decodes.
#include "zrpcdx.h"

extern "C" {

void *zrp_codex_string_initialise(void) { return nullptr; }

int zrp_codex_string_encode(void *, void *, void **coded)
{
    *coded = nullptr;
    return 0;
}

void *zrp_codex_string_decode(void *, void *) { return nullptr; }

void zrp_codex_string_terminate(void *) {}

}
