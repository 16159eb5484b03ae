// Packed codec: placeholder row until the packed representation lands. Every message has no form
// in it yet, and no packed message decodes.
#include "zrpcdx.h"

extern "C" {

int zrp_codex_pkd_encode(void *, void *, void **coded)
{
    *coded = nullptr;
    return 0;
}

void *zrp_codex_pkd_decode(void *, void *) { return nullptr; }

}
