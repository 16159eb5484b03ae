/* osktrace: the library's trace file.
 *
 * A trace line is a prefix, the indentation and a body. The prefix is written with the format
 * "%-10s %.4d %-31s |": the base name of the traced statement's source file, its line and the name
 * of the function on top of the function stack. Then g_trace_indent blanks and the body: "{" (entry,
 * then the indentation grows by 2), "}" (exit, the indentation shrinks by 2 first) or a formatted
 * text. Every line is written whole under the trace lock with one write (so it is in the file when
 * the call returns), and followed by the size check (the file rolls over past 1,000,000 bytes to
 * name + ".bak", through osklfile); the size is counted from what the lines wrote.
 *
 * Use: if (osk_trace_check(__FILE__, __LINE__)) then exactly one of osk_trace_block_open,
 * osk_trace_block_close or osk_trace_printf. The check decides (tracing on, source file selected by
 * the filter) and notes the statement for the calling thread; the body writer writes the line, its
 * prefix naming the function on top of the stack. file must be a name that does not change while
 * the program runs (the statement's __FILE__): what the filter makes of it is kept.
 *
 * Only the network thread (g_trace_thread_id) keeps the function stack: push and pop on any other
 * thread do nothing, and lines written there name the function on top of the network thread's
 * stack. A check with an empty stack names no function; a check before osk_trace_initialise, or
 * after osk_trace_terminate, gives 0. Every operation is safe from any thread. */
#ifndef OSKTRACE_H
#define OSKTRACE_H

#include <stddef.h>
#include <stdint.h>

#include "osklfile.h"

/* One entry of the function-name stack; it holds its own copy of the name. */
typedef struct OSK_TRACE_FUNCTION {
    struct OSK_TRACE_FUNCTION* next; /* the entry below */
    char* function;
    size_t length;        /* of function, without the terminator */
    size_t capacity;      /* bytes the storage of function holds */
    size_t column_length; /* of the line's function column, kept after the terminator: the name
                             padded to 31 columns, a blank and "|" */
} OSK_TRACE_FUNCTION;

/* Process-wide trace state. The stack and the indentation are changed only under the trace lock,
 * through the operations below. */
extern OSK_LFILE* g_trace_file;                    /* NULL before start and after stop */
extern OSK_TRACE_FUNCTION* g_trace_function_stack; /* top of the stack */
extern uint32_t g_trace_thread_id;                 /* the network thread; set before it runs */
extern int g_trace_indent;                         /* 2 at load */
extern const char* g_trace_file_filter;            /* comma-separated base-name prefixes: "zrp" */

/* Creates (truncates) the trace file, readable by its owner only, with tracing on when trace is
 * nonzero; the file is created even when it is 0. Result 1, or 0 when the name is longer than 123
 * characters, memory runs out or the file cannot be created (then there is no trace file).
 * Requires that no trace file exists. */
int osk_trace_initialise(const char* name, uint8_t trace);

/* 1 when a line is to be written for the statement at file:line (tracing on and the file selected),
 * also when the trace file has been lost in a rollover (the body writers then write nothing). */
int osk_trace_check(const char* file, int line);

void osk_trace_block_open(void);
void osk_trace_block_close(void);
void osk_trace_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Reduces *file to its base name (the part after the last '/' or '\') and tests it against
 * g_trace_file_filter: selected when it begins with one of the entries, case-sensitively; an empty
 * entry selects every name. Result 1 when selected. */
int osk_trace_file_selected(const char** file);

/* The function stack (network thread only). pop requires that the top names function. */
void osk_trace_push(const char* function);
void osk_trace_pop(const char* function);

/* A traced function's entry and exit, each with one hold of the trace lock: enter is push, then the
 * "{" line when osk_trace_check allows it for file:line; leave is the "}" line when the check allows
 * it, then pop. */
void osk_trace_enter(const char* function, const char* file, int line);
void osk_trace_leave(const char* function, const char* file, int line);

/* Flushes and closes the trace file and frees its record. Requires a trace file. */
void osk_trace_terminate(void);

#endif /* OSKTRACE_H */
