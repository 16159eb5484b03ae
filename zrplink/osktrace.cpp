// Placeholder; the trace follows.
#include "osktrace.h"
OSK_LFILE *g_trace_file = nullptr;
OSK_TRACE_FUNCTION *g_trace_function_stack = nullptr;
uint32_t g_trace_thread_id = 0;
int g_trace_indent = 2;
const char *g_trace_file_filter = "zrp";
int osk_trace_initialise(const char *, uint8_t) { return 1; }
int osk_trace_check(const char *, int) { return 0; }
void osk_trace_block_open(void) {}
void osk_trace_block_close(void) {}
void osk_trace_printf(const char *, ...) {}
int osk_trace_file_selected(const char **) { return 0; }
void osk_trace_push(const char *) {}
void osk_trace_pop(const char *) {}
void osk_trace_terminate(void) {}
