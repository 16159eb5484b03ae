// Placeholder; the layer follows.
#include "win32.h"
extern "C" {
HANDLE CreateEvent(BOOL, BOOL) { return nullptr; }
BOOL SetEvent(HANDLE) { return FALSE; }
BOOL ResetEvent(HANDLE) { return FALSE; }
HANDLE CreateMutex(BOOL) { return nullptr; }
BOOL ReleaseMutex(HANDLE) { return FALSE; }
DWORD WaitForSingleObject(HANDLE, DWORD) { return WAIT_FAILED; }
DWORD WaitForMultipleObjects(DWORD, const HANDLE *, BOOL, DWORD) { return WAIT_FAILED; }
HANDLE CreateThread(LPTHREAD_START_ROUTINE, void *, BOOL, DWORD *) { return nullptr; }
DWORD ResumeThread(HANDLE) { return (DWORD)-1; }
BOOL GetExitCodeThread(HANDLE, DWORD *) { return FALSE; }
BOOL TerminateThread(HANDLE, DWORD) { return FALSE; }
DWORD GetCurrentThreadId(void) { return 1; }
BOOL CloseHandle(HANDLE) { return FALSE; }
DWORD GetTickCount(void) { return 0; }
void Sleep(DWORD) {}
DWORD GetLastError(void) { return 0; }
void SetLastError(DWORD) {}
int MessageBox(const char *, const char *, UINT) { return IDOK; }
DWORD FormatMessage(DWORD, char *, DWORD) { return 0; }
BOOL w32_event_attach_source(HANDLE, const W32_WAIT_SOURCE *, uintptr_t) { return FALSE; }
BOOL w32_event_detach_source(HANDLE, uintptr_t) { return FALSE; }
BOOL w32_event_kick(HANDLE) { return FALSE; }
}
