/* osklfile: a size-limited text file. Once a complete line leaves the file larger than max_size
 * bytes, the file is renamed to its backup name (replacing an older backup) and begun anew, so at
 * most two files exist: the current one and one backup.
 *
 * Every file the library creates is readable and writable by its owner only: the trace and the
 * connection logs hold whole messages, passcodes among them. osk_file_open_private opens such a file
 * for the other modules.
 *
 * The record has no lock: its user serialises access. */
#ifndef OSKLFILE_H
#define OSKLFILE_H

#include <stdint.h>
#include <stdio.h>

#define OSK_LFILE_NAME_SIZE 124        /* at most 123 characters and the terminator */
#define OSK_LFILE_BACKUP_NAME_SIZE 128 /* name and ".bak" */
#define OSK_LFILE_MAX_SIZE 1000000L

typedef struct OSK_LFILE {
    FILE* file;                                   /* the open stream, or NULL */
    char name[OSK_LFILE_NAME_SIZE];               /* the file's name */
    char backup_name[OSK_LFILE_BACKUP_NAME_SIZE]; /* name followed by ".bak" */
    long max_size;                                /* bytes past which the file rolls over */
    uint32_t enabled;                             /* nonzero when trace lines are written */
} OSK_LFILE;

/* A new record with every field zero, or NULL when memory runs out. */
OSK_LFILE* osk_lfile_alloc(void);

/* Formatted output to lfile->file; the result is the C runtime's (characters written, or negative).
 * Requires lfile and its file. Does not roll the file over: call osk_lfile_check_size after each
 * complete line. */
int osk_lfile_printf(OSK_LFILE* lfile, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Rolls the file over when its position is past max_size: close it, remove the backup (a missing
 * one is no error), rename the file to the backup name and create a new, empty file under name.
 * When the new file cannot be created, file stays NULL. Requires lfile and its file. */
void osk_lfile_check_size(OSK_LFILE* lfile);

/* Frees the record. Requires its file to be closed (NULL). */
void osk_lfile_free(OSK_LFILE* lfile);

/* Opens name for writing, created readable and writable by its owner only (an existing file is
 * narrowed to that too). mode is a C runtime mode for writing only: "w", "wt" or "wb" truncate,
 * "a", "at" or "ab" append (text and binary are the same on this system). NULL when it cannot be
 * opened or mode is another one. */
FILE* osk_file_open_private(const char* name, const char* mode);

#endif /* OSKLFILE_H */
