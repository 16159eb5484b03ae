// osklfile: the size-limited line file.

#include "osklfile.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// calloc leaves file NULL, max_size 0 and enabled 0, and both names empty strings.
OSK_LFILE* osk_lfile_alloc(void) { return (OSK_LFILE*)calloc(1, sizeof(OSK_LFILE)); }

int osk_lfile_printf(OSK_LFILE* lfile, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = vfprintf(lfile->file, format, args);
    va_end(args);
    return result;
}

void osk_lfile_check_size(OSK_LFILE* lfile) {
    // A position equal to max_size is kept; only a position past it rolls over, e.g. 10 bytes with
    // max_size 10 stays.
    if (ftell(lfile->file) <= lfile->max_size) {
        return;
    }
    fclose(lfile->file);
    // Set to NULL before the reopen so that a failed create leaves the record without a stream
    // rather than with a closed one.
    lfile->file = NULL;
    remove(lfile->backup_name);
    rename(lfile->name, lfile->backup_name);
    lfile->file = osk_file_open_private(lfile->name, "wt");
}

void osk_lfile_free(OSK_LFILE* lfile) { free(lfile); }

FILE* osk_file_open_private(const char* name, const char* mode) {
    // Only plain write or append modes pass; "r" and "w+" give NULL.
    if (name == NULL || mode == NULL || (mode[0] != 'w' && mode[0] != 'a') || strchr(mode, '+') != NULL) {
        return NULL;
    }
    const bool append = mode[0] == 'a';
    // The 0600 rights apply only when open creates the file, which is why fchmod follows.
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return NULL;
    }
    // A file that existed before keeps its rights on open; narrow them as for a new one.
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        close(fd);
        return NULL;
    }
    // The stream's mode matches the open flags; when fdopen fails the descriptor is closed here,
    // as no stream took it.
    FILE* file = fdopen(fd, append ? "a" : "w");
    if (file == NULL) {
        close(fd);
    }
    return file;
}
