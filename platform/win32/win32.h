/*
 * win32.h - the small Win32-style platform layer, on Linux, that netshim and zrplink are built on.
 *
 * It is our own layer over the C++ standard library, eventfd, poll and epoll, with Win32-shaped
 * names and simplified signatures (no security attributes, no object names). Everything here is
 * callable from any thread.
 *
 * A process holds one copy of the layer: netshim's shared library carries it and exports, by its
 * version script (netshim/netshim.map), the functions marked W32_API below to zrplink and to the
 * programs, tests and benchmarks that call the layer (the server and the test client call only
 * FormatMessage). The functions of the last part (TerminateThread, SetLastError, the wait sources)
 * are not exported: only the layer's own library (netshim) and the layer's unit test, which links
 * the static library alone, call them.
 *
 * Objects and handles
 *   A HANDLE names an event, a mutex or a thread. Handles are opaque values that are never reused
 *   within a process; NULL is never a valid handle. Every call given a handle that is not open (never
 *   created, already closed, NULL, INVALID_HANDLE_VALUE) fails and sets the last error to
 *   ERROR_INVALID_HANDLE. An object lives until its last handle is closed and no wait uses it.
 *
 *   There is one waitable kind: the events of this layer are also the socket layer's event objects
 *   (netshim's WSAEVENT is a HANDLE made by CreateEvent), so one wait covers sockets and events.
 *
 * Waits
 *   WaitForMultipleObjects waits for any one of 1 to MAXIMUM_WAIT_OBJECTS (64) handles. When several
 *   are signalled, the lowest index is reported, and only that object is consumed: an auto-reset
 *   event is reset, a mutex becomes owned by the caller; the others are left as they were. An event
 *   is signalled while set; a mutex while free or owned by the caller (it is recursive); a thread
 *   once it has ended. Results: WAIT_OBJECT_0 + i; WAIT_ABANDONED_0 + i when i is a mutex whose owner
 *   ended without releasing it (the caller now owns it); WAIT_TIMEOUT; WAIT_FAILED with the last
 *   error set (bad handle, count 0 or above 64, wait_all not FALSE: waiting for all is not offered).
 *   A timeout of INFINITE never ends; 0 only tests.
 *
 * Threads
 *   CreateThread may create the thread suspended: it then runs only after ResumeThread (the start
 *   gate). GetExitCodeThread gives STILL_ACTIVE (259) while the thread has not ended (also while it
 *   is suspended), then its exit code.
 *   TerminateThread (not exported) is cooperative: it asks the thread to end with the given exit code and returns
 *   at once. The request takes effect only when the thread is (or next is) in a wait of this layer
 *   (WaitForSingleObject, WaitForMultipleObjects, Sleep) while it owns no mutex of this layer: the
 *   wait does not return and the thread ends there, its stack unwound (destructors run). A thread is
 *   therefore never ended while it holds a lock or runs a callback. A suspended thread that is asked
 *   to end ends without running its function. To know that it has ended, wait on its handle.
 *   Thread ids are the system's thread ids; they are nonzero.
 *
 * Other services
 *   GetTickCount: milliseconds since the system started, 32 bits, monotonic, wrapping after 2^32 ms.
 *   Sleep: waits the given milliseconds (a wait in the sense of TerminateThread).
 *   GetLastError / SetLastError: the calling thread's last error code.
 *   MessageBox: writes "caption: text" as one line to stderr and returns IDOK at once.
 *   FormatMessage: the text of an error code (Win32 and socket codes) from a table of our own.
 */
#ifndef ARBITRIX_WIN32_H
#define ARBITRIX_WIN32_H

#include <stddef.h>
#include <stdint.h>

/* Marks the functions that netshim's shared library exports (netshim.map lists the same). */
#if defined(__GNUC__)
#define W32_API __attribute__((visibility("default")))
#else
#define W32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int BOOL;
typedef unsigned int UINT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

/* Waits. */
#define INFINITE 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u /* 258 */
#define WAIT_FAILED 0xFFFFFFFFu

/* Exit code of a thread that has not ended. */
#define STILL_ACTIVE 259u

/* Error codes this layer sets. */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NOT_OWNER 288u

/* Message boxes. */
#define MB_OK 0x00000000u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1

/* The function a thread runs; its result is the thread's exit code. */
typedef DWORD (*LPTHREAD_START_ROUTINE)(void* parameter);

/* Events. manual_reset: stays set until ResetEvent; otherwise a wait that reports it resets it.
 * Result NULL on failure (last error set). */
W32_API HANDLE CreateEvent(BOOL manual_reset, BOOL initial_state);
W32_API BOOL SetEvent(HANDLE event);
W32_API BOOL ResetEvent(HANDLE event);

/* Mutexes: unnamed, recursive; initial_owner makes the caller own it once. ReleaseMutex by a thread
 * that does not own it fails with ERROR_NOT_OWNER. */
W32_API HANDLE CreateMutex(BOOL initial_owner);
W32_API BOOL ReleaseMutex(HANDLE mutex);

/* Waits; see above. */
W32_API DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
W32_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);

/* Threads. thread_id may be NULL. */
W32_API HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, BOOL suspended, DWORD* thread_id);
/* Result: the suspend count before the call (1 for a thread created suspended, 0 for a running one),
 * or (DWORD)-1 on failure. */
W32_API DWORD ResumeThread(HANDLE thread);
W32_API BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
W32_API DWORD GetCurrentThreadId(void);

/* Closes any handle of this layer (an event, a mutex, a thread; closing a thread's handle does not
 * end the thread). */
W32_API BOOL CloseHandle(HANDLE handle);

W32_API DWORD GetTickCount(void);
W32_API void Sleep(DWORD ms);
W32_API DWORD GetLastError(void);

/* Writes "caption: text" to stderr; type (MB_OK, MB_ICONINFORMATION) only selects nothing else
 * here. Result IDOK. */
W32_API int MessageBox(const char* text, const char* caption, UINT type);

/* Writes the text of code, zero-terminated and cut to size, into buffer. A code the table has no
 * text for gets none: buffer holds an empty text and the result is 0. Result: the length written
 * without the terminator, 0 when buffer is NULL or size is 0. */
W32_API DWORD FormatMessage(DWORD code, char* buffer, DWORD size);

/*
 * Not exported: for the layer's own library and its unit test (see above).
 */

/* Asks a thread to end; see Threads above. */
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
void SetLastError(DWORD code);

/*
 * Wait sources: how the socket layer hooks its sockets into the waits. Not for other callers.
 *
 * An event may carry sources. A wait that includes the event calls, for each source, prepare()
 * to learn which descriptor and poll events to watch (a negative descriptor: nothing now), polls,
 * and calls update() with what poll reported for it; update() may set the event. The two run on the
 * waiting thread, outside every lock of this layer, and may run after the source was detached:
 * context should name the source by a value its owner can look up, not by a pointer. Attaching a
 * context that is already attached replaces nothing and succeeds.
 *
 * A thread that waits on the same events again keeps what prepare() gave from one wait to the next
 * (the descriptors stay registered): it asks a source again only after an update() of that source,
 * after an attach or detach on its event, and after w32_event_kick. So the owner of a source kicks
 * its event whenever what prepare() would give changes in any other way; update() may only narrow
 * it, and it is heard with poll's event bits.
 */
typedef struct W32_WAIT_SOURCE {
    int (*prepare)(uintptr_t context, short* poll_events);
    void (*update)(uintptr_t context, short poll_revents);
} W32_WAIT_SOURCE;

BOOL w32_event_attach_source(HANDLE event, const W32_WAIT_SOURCE* source, uintptr_t context);
BOOL w32_event_detach_source(HANDLE event, uintptr_t context);
/* Wakes the waits that include event, so that they ask its sources again (their interest changed). */
BOOL w32_event_kick(HANDLE event);

#ifdef __cplusplus
}
#endif

#endif /* ARBITRIX_WIN32_H */
