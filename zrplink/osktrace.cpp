// osktrace: the library's trace file.
//
// One lock serialises the trace: the function stack, the indentation and the file. A check takes
// the prefix of its line into storage of the calling thread; the body writer then writes prefix,
// indentation and body as one line under the lock, so lines of the network thread and of the
// application's thread never interleave. Each line goes to the file with one write, and the file's
// size is counted in memory, so a line costs one system call.

#include "osktrace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "win32.h"

OSK_LFILE *g_trace_file = NULL;
OSK_TRACE_FUNCTION *g_trace_function_stack = NULL;
uint32_t g_trace_thread_id = 0;
int g_trace_indent = 2;
const char *g_trace_file_filter = "zrp";

namespace {

std::mutex g_trace_lock;

// The prefix taken by the calling thread's last successful check.
thread_local std::string t_prefix;

// The trace file's size in bytes, kept from what the lines wrote since it was opened, so that the
// size check after every line asks the system nothing. Under the lock.
long g_trace_size = 0;

// The line being written, kept between lines for its storage. Under the lock.
std::string g_line;

// The size of a file just opened (or reopened by a rollover): its position, asked once.
void take_size_of_opened_file()
{
  long at = g_trace_file->file != NULL ? ftell(g_trace_file->file) : 0;
  g_trace_size = at > 0 ? at : 0;
}

// Writes one complete line with one call, so that it reaches the file at once, and rolls the file
// over when it has grown past its limit. The stream's own buffer is never used, so the file's
// position is exactly what these writes have put there. Under the lock.
void write_line(const char *body)
{
  int indent = g_trace_indent > 0 ? g_trace_indent : 0;
  g_line.assign(t_prefix);
  g_line.append((size_t)indent, ' ');
  g_line.append(body);
  g_line.push_back('\n');

  int fd = fileno(g_trace_file->file);
  const char *p = g_line.data();
  size_t left = g_line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // write errors on the trace are not acted on; the size counts what arrived
    }
    p += n;
    left -= (size_t)n;
    g_trace_size += (long)n;
  }

  if (g_trace_size > g_trace_file->max_size) {
    osk_lfile_check_size(g_trace_file);
    take_size_of_opened_file();
  }
}

bool trace_file_open()
{
  return g_trace_file != NULL && g_trace_file->file != NULL;
}

}  // namespace

int osk_trace_initialise(const char *name, uint8_t trace)
{
  std::lock_guard<std::mutex> lock(g_trace_lock);
  if (name == NULL || g_trace_file != NULL || strlen(name) > OSK_LFILE_NAME_SIZE - 1) {
    return 0;
  }
  OSK_LFILE *lfile = osk_lfile_alloc();
  if (lfile == NULL) {
    return 0;
  }
  lfile->file = osk_file_open_private(name, "wt");
  if (lfile->file == NULL) {
    osk_lfile_free(lfile);
    return 0;
  }
  lfile->enabled = trace;
  lfile->max_size = OSK_LFILE_MAX_SIZE;
  snprintf(lfile->name, sizeof lfile->name, "%s", name);
  snprintf(lfile->backup_name, sizeof lfile->backup_name, "%s.bak", name);
  g_trace_file = lfile;
  take_size_of_opened_file();
  return 1;
}

int osk_trace_file_selected(const char **file)
{
  const char *base = *file;
  for (const char *p = *file; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') {
      base = p + 1;
    }
  }
  *file = base;

  const char *entry = g_trace_file_filter != NULL ? g_trace_file_filter : "";
  for (;;) {
    size_t len = strcspn(entry, ",");
    if (len == 0 || strncmp(base, entry, len) == 0) {
      return 1;
    }
    if (entry[len] == '\0') {
      return 0;
    }
    entry += len + 1;
  }
}

int osk_trace_check(const char *file, int line)
{
  std::lock_guard<std::mutex> lock(g_trace_lock);
  if (g_trace_file == NULL || g_trace_file->enabled == 0 || file == NULL) {
    return 0;
  }
  const char *base = file;
  if (!osk_trace_file_selected(&base)) {
    return 0;
  }
  if (g_trace_file->file != NULL) {
    const char *function = g_trace_function_stack != NULL ? g_trace_function_stack->function : "";
    char head[64];
    snprintf(head, sizeof head, " %.4d ", line);
    char name[32];
    snprintf(name, sizeof name, "%-10s", base);
    t_prefix.assign(strlen(base) > 10 ? base : name);
    t_prefix.append(head);
    t_prefix.append(function);
    if (strlen(function) < 31) {
      t_prefix.append(31 - strlen(function), ' ');
    }
    t_prefix.append(" |");
  }
  return 1;
}

void osk_trace_block_open(void)
{
  std::lock_guard<std::mutex> lock(g_trace_lock);
  if (!trace_file_open()) {
    return;
  }
  write_line("{");
  g_trace_indent += 2;
}

void osk_trace_block_close(void)
{
  std::lock_guard<std::mutex> lock(g_trace_lock);
  if (!trace_file_open()) {
    return;
  }
  g_trace_indent -= 2;
  write_line("}");
}

void osk_trace_printf(const char *format, ...)
{
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string large;
  const char *body = small;
  if (n >= (int)sizeof small) {
    large.resize((size_t)n + 1);
    vsnprintf(&large[0], large.size(), format, again);
    body = large.c_str();
  } else if (n < 0) {
    body = "";
  }
  va_end(again);

  std::lock_guard<std::mutex> lock(g_trace_lock);
  if (!trace_file_open()) {
    return;
  }
  write_line(body);
}

void osk_trace_push(const char *function)
{
  if (function == NULL || GetCurrentThreadId() != g_trace_thread_id) {
    return;
  }
  OSK_TRACE_FUNCTION *entry = (OSK_TRACE_FUNCTION *)malloc(sizeof *entry);
  char *copy = strdup(function);
  if (entry == NULL || copy == NULL) {
    // Without memory the name is not kept; the matching pop then finds another name on top and
    // leaves the stack as it is.
    free(entry);
    free(copy);
    return;
  }
  entry->function = copy;
  std::lock_guard<std::mutex> lock(g_trace_lock);
  entry->next = g_trace_function_stack;
  g_trace_function_stack = entry;
}

void osk_trace_pop(const char *function)
{
  if (function == NULL || GetCurrentThreadId() != g_trace_thread_id) {
    return;
  }
  OSK_TRACE_FUNCTION *top;
  {
    std::lock_guard<std::mutex> lock(g_trace_lock);
    top = g_trace_function_stack;
    if (top == NULL || strcmp(top->function, function) != 0) {
      return;
    }
    g_trace_function_stack = top->next;
  }
  free(top->function);
  free(top);
}

void osk_trace_terminate(void)
{
  std::lock_guard<std::mutex> lock(g_trace_lock);
  if (g_trace_file == NULL) {
    return;
  }
  if (g_trace_file->file != NULL) {
    fflush(g_trace_file->file);
    fclose(g_trace_file->file);
    g_trace_file->file = NULL;
  }
  osk_lfile_free(g_trace_file);
  g_trace_file = NULL;
}
