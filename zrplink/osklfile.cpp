// Placeholder; the line file follows.
#include "osklfile.h"
#include <stdlib.h>
OSK_LFILE *osk_lfile_alloc(void) { return (OSK_LFILE *)calloc(1, sizeof(OSK_LFILE)); }
int osk_lfile_printf(OSK_LFILE *, const char *, ...) { return 0; }
void osk_lfile_check_size(OSK_LFILE *) {}
void osk_lfile_free(OSK_LFILE *lfile) { free(lfile); }
FILE *osk_file_open_private(const char *name, const char *mode) { return fopen(name, mode); }
