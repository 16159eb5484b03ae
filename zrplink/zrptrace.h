/*
 * zrptrace.h - the trace convention of the library's protocol modules, on top of osktrace.
 *
 * ZRP_TRACE_FUNCTION("name") opens the function's block: pushes the name (the trace facility keeps
 * the stack for the network thread only) and writes "{"; leaving the scope writes "}" and pops.
 * ZRP_TRACE(fmt, ...) writes one body line when tracing allows it for this source file.
 */
#ifndef ZRPTRACE_H
#define ZRPTRACE_H

#include "osktrace.h"

/* Whether trace lines are being written at all. It is fixed from start to stop, and nothing but
 * the lines reads the function stack, so a run without tracing skips the stack as well. */
static inline int zrp_trace_enabled(void) { return g_trace_file != nullptr && g_trace_file->enabled; }

class ZrpTraceScope {
public:
    ZrpTraceScope(const char* function, const char* file, int line)
        : function_(function), file_(file), line_(line), active_(zrp_trace_enabled()) {
        if (active_) {
            osk_trace_enter(function_, file_, line_);
        }
    }
    ~ZrpTraceScope() {
        if (active_) {
            osk_trace_leave(function_, file_, line_);
        }
    }
    ZrpTraceScope(const ZrpTraceScope&) = delete;
    ZrpTraceScope& operator=(const ZrpTraceScope&) = delete;

private:
    const char* function_;
    const char* file_;
    int line_;
    int active_;
};

#define ZRP_TRACE_FUNCTION(name) ZrpTraceScope zrp_trace_scope_(name, __FILE__, __LINE__)

#define ZRP_TRACE(...)                                                    \
    do {                                                                  \
        if (zrp_trace_enabled() && osk_trace_check(__FILE__, __LINE__)) { \
            osk_trace_printf(__VA_ARGS__);                                \
        }                                                                 \
    } while (0)

#endif /* ZRPTRACE_H */
