// osktrace: the library's trace file.
//
// One lock serialises the trace: the function stack, the indentation and the file, and each line
// takes it once. A check decides without it (tracing is fixed from start to stop) and notes the
// statement in storage of the calling thread, the base name and the filter's verdict found once per
// source file; the body writer then puts prefix, indentation and body together by hand under the
// lock and writes them as one line, so lines of the network thread and of the application's thread
// never interleave. Each line goes to the file with one write, and the file's size is counted in
// memory, so a line costs one system call. The library's bodies are formatted by hand (the few
// conversions they use, as the C library writes them), and the calling thread's storage is reached
// in the initial-exec model: no call into the dynamic loader for it.

#include "osktrace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "locks.h"
#include "win32.h"

namespace {
locks::Mutex g_trace_lock;
}  // namespace

OSK_LFILE* g_trace_file = NULL;
OSK_TRACE_FUNCTION* g_trace_function_stack GUARDED_BY(g_trace_lock) = NULL;
uint32_t g_trace_thread_id = 0;
int g_trace_indent GUARDED_BY(g_trace_lock) = 2;
const char* g_trace_file_filter = "zrp";

// The trace's thread-local storage: fixed offsets from the thread pointer, as the library is loaded
// with the program (or early enough that the loader's reserve holds these 800 or so bytes).
#define OSK_TRACE_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))

namespace {

// The trace file's size in bytes, kept from what the lines wrote since it was opened, so that the
// size check after every line asks the system nothing. Under the lock.
long g_trace_size GUARDED_BY(g_trace_lock) = 0;

// The trace file's descriptor, taken with its size when it is opened (or reopened by a rollover).
// Under the lock.
int g_trace_fd GUARDED_BY(g_trace_lock) = -1;

// The room kept for a file's head (below), read whole when a line is put together.
constexpr size_t k_head_room = 16;  // the library's base names have 11 characters at most

// What a check found for a source file: its base name and whether the filter selects it, and the
// head of its lines: the base name padded to 10 columns and the blank after it (head_length 0 when
// the name is too long for the room kept; its lines are then put together in full). A statement's
// file name is its __FILE__, which never changes, so the finding is kept per calling thread, keyed
// by the name's address and the filter's, in a small table of recent files.
struct FileSite {
    const char* file = NULL;
    const char* filter = NULL;
    const char* base = NULL;
    uint32_t base_length = 0;
    uint8_t head_length = 0;
    bool selected = false;
    char head[k_head_room] = {};
};

constexpr size_t k_file_sites = 16;  // a power of two; the library has a dozen traced modules
OSK_TRACE_THREAD_LOCAL FileSite t_file_sites[k_file_sites];

// The statement named by the calling thread's last successful check; its line takes the prefix
// from here. site is the thread's entry for the statement's file, which no other check replaces
// before the line is written.
struct Statement {
    const FileSite* site = NULL;
    int line = 0;
};
OSK_TRACE_THREAD_LOCAL Statement t_statement;

// The calling thread's id, asked once.
OSK_TRACE_THREAD_LOCAL uint32_t t_thread_id = 0;

bool on_network_thread() {
    if (t_thread_id == 0) {
        t_thread_id = GetCurrentThreadId();
    }
    return t_thread_id == g_trace_thread_id;
}

// The calling thread's line, when it is too long for the buffer on the stack: kept between lines
// for its storage.
thread_local std::string t_line;

// A formatted body too long for the buffer on the stack, kept between lines for its storage.
thread_local std::string t_body;

const FileSite& file_site(const char* file) {
    const char* filter = g_trace_file_filter;
    size_t slot = ((uintptr_t)file >> 3) & (k_file_sites - 1);
    FileSite& site = t_file_sites[slot];
    if (site.file != file || site.filter != filter) {
        const char* base = file;
        site.selected = osk_trace_file_selected(&base) != 0;
        site.file = file;
        site.filter = filter;
        site.base = base;
        site.base_length = (uint32_t)strlen(base);
        const size_t head = (site.base_length < 10 ? 10 : site.base_length) + 1;
        site.head_length = 0;
        if (head <= k_head_room) {
            memset(site.head, ' ', k_head_room);
            memcpy(site.head, base, site.base_length);
            site.head_length = (uint8_t)head;
        }
    }
    return site;
}

// Writes n in the form of "%.4d" (at least four digits, leading zeros) to out, which has room for
// 16 characters; gives their number.
size_t format_line_number(char* out, int n) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* p = end;
    unsigned long value = n < 0 ? 0UL - (unsigned long)n : (unsigned long)n;
    do {
        *--p = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (end - p < 4) {
        *--p = '0';
    }
    if (n < 0) {
        *--p = '-';
    }
    const size_t length = (size_t)(end - p);
    memcpy(out, p, length);
    return length;
}

// Copies n bytes to p and then blanks up to width; gives the end.
char* put_padded(char* p, const char* text, size_t n, size_t width) {
    memcpy(p, text, n);
    p += n;
    if (n < width) {
        memset(p, ' ', width - n);
        p += width - n;
    }
    return p;
}

// A body being formatted: in the buffer on the stack, or in the thread's kept one once it is longer.
class BodyText {
public:
    BodyText(char* small, size_t size) : data_(small), capacity_(size), small_(small) {}
    __attribute__((always_inline)) void put(const char* text, size_t n) {
        if (__builtin_expect(length_ + n > capacity_, 0)) {
            grow(length_ + n);
        }
        memcpy(data_ + length_, text, n);
        length_ += n;
    }
    void put(char c) { put(&c, 1); }
    const char* data() const { return data_; }
    size_t length() const { return length_; }

private:
    __attribute__((noinline)) void grow(size_t need) {
        std::string& kept = t_body;
        size_t size = capacity_ * 2;
        while (size < need) {
            size *= 2;
        }
        if (data_ == small_) {
            kept.assign(small_, length_);
        }
        kept.resize(size);
        data_ = &kept[0];
        capacity_ = size;
    }

    char* data_;
    size_t length_ = 0;
    size_t capacity_;
    char* small_;
};

// The digits of value in base 10 or 16 (a shift and a mask, or a division by the constant: no
// division by a base known only at run time), after prefix.
template <unsigned Base>
void put_digits(BodyText& out, unsigned long long value, const char* prefix, size_t prefix_length) {
    static const char digits[] = "0123456789abcdef";
    char text[24];
    char* end = text + sizeof text;
    char* p = end;
    do {
        *--p = digits[value % Base];
        value /= Base;
    } while (value != 0);
    p -= prefix_length;
    memcpy(p, prefix, prefix_length);
    out.put(p, (size_t)(end - p));
}

void put_unsigned(BodyText& out, unsigned long long value, bool hex) {
    if (hex) {
        put_digits<16>(out, value, "", 0);
    } else {
        put_digits<10>(out, value, "", 0);
    }
}

void put_signed(BodyText& out, long long value) {
    if (value < 0) {
        put_digits<10>(out, 0ULL - (unsigned long long)value, "-", 1);
    } else {
        put_digits<10>(out, (unsigned long long)value, "", 0);
    }
}

// Formats the body as vsnprintf would, for the conversions the library's bodies use: d, i, u, x, c,
// s, p and %%, with the length modifiers hh, h, l, ll and z, and the precision ".*" of s. False,
// the arguments part-read, for anything else (flags, widths, other conversions, a null string with
// a precision): the caller then leaves the body to vsnprintf.
bool format_body(BodyText& out, const char* format, va_list* args) {
    for (const char* f = format;;) {
        const char* percent = strchrnul(f, '%');
        out.put(f, (size_t)(percent - f));
        if (*percent == '\0') {
            return true;
        }
        f = percent + 1;
        int precision = -1;
        bool has_precision = false;
        if (f[0] == '.' && f[1] == '*') {
            has_precision = true;
            precision = va_arg(*args, int);
            f += 2;
        }
        // The length modifier: 'H' for hh, 'L' for ll.
        char length = 0;
        if (*f == 'h' || *f == 'l') {
            length = *f++;
            if (*f == length) {
                length = length == 'h' ? 'H' : 'L';
                ++f;
            }
        } else if (*f == 'z') {
            length = *f++;
        }
        const char conversion = *f++;
        if (has_precision && conversion != 's') {
            return false;
        }
        switch (conversion) {
            case '%':
                if (length != 0) {
                    return false;
                }
                out.put('%');
                break;
            case 'd':
            case 'i': {
                long long value;
                switch (length) {
                    case 'H':
                        value = (signed char)va_arg(*args, int);
                        break;
                    case 'h':
                        value = (short)va_arg(*args, int);
                        break;
                    case 'l':
                        value = va_arg(*args, long);
                        break;
                    case 'L':
                        value = va_arg(*args, long long);
                        break;
                    case 'z':
                        value = va_arg(*args, ssize_t);
                        break;
                    default:
                        value = va_arg(*args, int);
                        break;
                }
                put_signed(out, value);
                break;
            }
            case 'u':
            case 'x': {
                unsigned long long value;
                switch (length) {
                    case 'H':
                        value = (unsigned char)va_arg(*args, unsigned int);
                        break;
                    case 'h':
                        value = (unsigned short)va_arg(*args, unsigned int);
                        break;
                    case 'l':
                        value = va_arg(*args, unsigned long);
                        break;
                    case 'L':
                        value = va_arg(*args, unsigned long long);
                        break;
                    case 'z':
                        value = va_arg(*args, size_t);
                        break;
                    default:
                        value = va_arg(*args, unsigned int);
                        break;
                }
                put_unsigned(out, value, conversion == 'x');
                break;
            }
            case 'c':
                if (length != 0) {
                    return false;
                }
                out.put((char)va_arg(*args, int));
                break;
            case 'p': {
                if (length != 0) {
                    return false;
                }
                const void* pointer = va_arg(*args, void*);
                if (pointer == NULL) {
                    out.put("(nil)", 5);
                } else {
                    put_digits<16>(out, (uintptr_t)pointer, "0x", 2);
                }
                break;
            }
            case 's': {
                if (length != 0) {
                    return false;
                }
                const char* text = va_arg(*args, const char*);
                if (text == NULL) {
                    if (has_precision && precision >= 0) {
                        return false;
                    }
                    out.put("(null)", 6);
                } else if (has_precision && precision >= 0) {
                    out.put(text, strnlen(text, (size_t)precision));
                } else {
                    out.put(text, strlen(text));
                }
                break;
            }
            default:
                return false;
        }
    }
}

// The size of a file just opened (or reopened by a rollover): its position, asked once; and its
// descriptor.
void take_size_of_opened_file() REQUIRES(g_trace_lock) {
    long at = g_trace_file->file != NULL ? ftell(g_trace_file->file) : 0;
    g_trace_size = at > 0 ? at : 0;
    g_trace_fd = g_trace_file->file != NULL ? fileno(g_trace_file->file) : -1;
}

bool trace_file_open() { return g_trace_file != NULL && g_trace_file->file != NULL; }

// The room read whole from a stack entry's function column and from the blanks of the indentation
// when a line is put together; longer ones are copied by length.
constexpr size_t k_column_room = 48;
constexpr size_t k_blank_room = 64;
const char k_blanks[k_blank_room + 1] = "                                                                ";

// The function column of a line whose stack is empty: no name, padded to 31 columns, then " |".
const char k_no_function_column[k_column_room + 1] = "                                |               ";

// Writes the line at line[0, length) with one call, so that it reaches the file at once, and rolls
// the file over when it has grown past its limit. The stream's own buffer is never used, so the
// file's position is exactly what these writes have put there. Under the lock.
void write_whole_line(const char* line, size_t length) REQUIRES(g_trace_lock) {
    const int fd = g_trace_fd;
    const char* out = line;
    size_t left = length;
    while (left > 0) {
        // The system call itself: the C library's write would also mark the call as a point where
        // the thread may be cancelled, which the library's threads never are.
        ssize_t n = (ssize_t)syscall(SYS_write, fd, out, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // write errors on the trace are not acted on; the size counts what arrived
        }
        out += n;
        left -= (size_t)n;
        g_trace_size += (long)n;
    }

    if (g_trace_size > g_trace_file->max_size) {
        osk_lfile_check_size(g_trace_file);
        take_size_of_opened_file();
    }
}

// Writes one complete line for the calling thread's last checked statement: "%-10s %.4d %-31s |" of
// the base name, the line number and the function on top of the stack, then the indentation and the
// body. It is put together by hand in a buffer on the stack: the file's head and the function's
// column are kept ready (see FileSite and the stack entries) and copied whole; a line with longer
// parts than those kept, or longer than the buffer, is put together part by part, in the thread's
// kept buffer when it is longer. Under the lock.
void write_line(const char* body, size_t body_length) REQUIRES(g_trace_lock) {
    const Statement& at = t_statement;
    static const FileSite k_no_site{NULL, NULL, "", 0, 0, false, {}};
    const FileSite& site = at.site != NULL ? *at.site : k_no_site;
    const OSK_TRACE_FUNCTION* top = g_trace_function_stack;
    const size_t indent = g_trace_indent > 0 ? (size_t)g_trace_indent : 0;
    const char* column = k_no_function_column;
    size_t column_length = 33;
    bool column_kept = true;
    if (top != NULL) {
        column = top->function + top->length + 1;
        column_length = top->column_length;
        column_kept = top->capacity >= top->length + 1 + k_column_room;
    }

    char small[512];
    // The line number "%.4d" in its fixed form, for 0 to 9999.
    const unsigned number = (unsigned)at.line;
    if (site.head_length != 0 && number <= 9999 && column_kept && column_length <= k_column_room &&
        indent <= k_blank_room &&
        site.head_length + 5 + k_column_room + k_blank_room + body_length + 1 <= sizeof small) {
        char* p = small;
        memcpy(p, site.head, k_head_room);
        p += site.head_length;
        p[0] = (char)('0' + number / 1000);
        p[1] = (char)('0' + number / 100 % 10);
        p[2] = (char)('0' + number / 10 % 10);
        p[3] = (char)('0' + number % 10);
        p[4] = ' ';
        p += 5;
        memcpy(p, column, k_column_room);
        p += column_length;
        memcpy(p, k_blanks, k_blank_room);
        p += indent;
        memcpy(p, body, body_length);
        p += body_length;
        *p++ = '\n';
        write_whole_line(small, (size_t)(p - small));
        return;
    }

    const char* function = top != NULL ? top->function : "";
    const size_t function_length = top != NULL ? top->length : 0;
    char number_text[16];
    const size_t number_length = format_line_number(number_text, at.line);
    const size_t size = (site.base_length < 10 ? 10 : site.base_length) + 1 + number_length + 1 +
                        (function_length < 31 ? 31 : function_length) + 2 + indent + body_length + 1;
    char* line = small;
    if (size > sizeof small) {
        t_line.resize(size);
        line = &t_line[0];
    }
    char* p = put_padded(line, site.base, site.base_length, 10);
    *p++ = ' ';
    p = put_padded(p, number_text, number_length, 0);
    *p++ = ' ';
    p = put_padded(p, function, function_length, 31);
    *p++ = ' ';
    *p++ = '|';
    memset(p, ' ', indent);
    p += indent;
    p = put_padded(p, body, body_length, 0);
    *p++ = '\n';
    write_whole_line(line, (size_t)(p - line));
}

// Stack entries popped by the network thread, kept for its next pushes so that entering and leaving
// a function allocates nothing once the stack has been as deep before. Only the thread that keeps
// the stack uses its own list.
class SpareEntries {
public:
    SpareEntries() = default;
    SpareEntries(const SpareEntries&) = delete;
    SpareEntries& operator=(const SpareEntries&) = delete;
    ~SpareEntries() {
        while (first_ != NULL) {
            OSK_TRACE_FUNCTION* next = first_->next;
            free_entry(first_);
            first_ = next;
        }
    }

    // The storage of a name of length characters: the name, its terminator and its column, with
    // room for the column to be read whole.
    static size_t storage_for(size_t length) {
        const size_t column = (length < 31 ? 31 : length) + 2;
        return length + 1 + (column < k_column_room ? k_column_room : column);
    }

    // An entry whose storage has room for a name of length characters, or NULL without memory.
    OSK_TRACE_FUNCTION* take(size_t length) {
        const size_t need = storage_for(length);
        OSK_TRACE_FUNCTION* entry = first_;
        if (entry != NULL) {
            first_ = entry->next;
            --count_;
            if (entry->capacity >= need) {
                return entry;
            }
            free(entry->function);
        } else {
            entry = (OSK_TRACE_FUNCTION*)malloc(sizeof *entry);
            if (entry == NULL) {
                return NULL;
            }
        }
        const size_t capacity = need < 96 ? 96 : need;
        entry->function = (char*)malloc(capacity);
        if (entry->function == NULL) {
            free(entry);
            return NULL;
        }
        entry->capacity = capacity;
        return entry;
    }

    void give(OSK_TRACE_FUNCTION* entry) {
        if (count_ >= k_most) {
            free_entry(entry);
            return;
        }
        entry->next = first_;
        first_ = entry;
        ++count_;
    }

private:
    static constexpr size_t k_most = 64;  // deeper stacks than this are not expected to recur

    static void free_entry(OSK_TRACE_FUNCTION* entry) {
        free(entry->function);
        free(entry);
    }

    OSK_TRACE_FUNCTION* first_ = NULL;
    size_t count_ = 0;
};

OSK_TRACE_THREAD_LOCAL SpareEntries t_spare_entries;

}  // namespace

int osk_trace_initialise(const char* name, uint8_t trace) {
    locks::MutexLock lock(&g_trace_lock);
    if (name == NULL || g_trace_file != NULL || strlen(name) > OSK_LFILE_NAME_SIZE - 1) {
        return 0;
    }
    OSK_LFILE* lfile = osk_lfile_alloc();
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

int osk_trace_file_selected(const char** file) {
    const char* base = *file;
    for (const char* p = *file; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    *file = base;

    const char* entry = g_trace_file_filter != NULL ? g_trace_file_filter : "";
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

int osk_trace_check(const char* file, int line) {
    // Tracing is switched on and off only with the trace file, when the library starts and stops, so
    // the decision needs no lock; the line itself is written under it.
    if (g_trace_file == NULL || g_trace_file->enabled == 0 || file == NULL) {
        return 0;
    }
    const FileSite& site = file_site(file);
    if (!site.selected) {
        return 0;
    }
    t_statement.site = &site;
    t_statement.line = line;
    return 1;
}

void osk_trace_block_open(void) {
    locks::MutexLock lock(&g_trace_lock);
    if (!trace_file_open()) {
        return;
    }
    write_line("{", 1);
    g_trace_indent += 2;
}

void osk_trace_block_close(void) {
    locks::MutexLock lock(&g_trace_lock);
    if (!trace_file_open()) {
        return;
    }
    g_trace_indent -= 2;
    write_line("}", 1);
}

void osk_trace_printf(const char* format, ...) {
    // The body is formatted outside the lock; most bodies are plain texts and are copied as they are.
    const char* body = "";
    size_t length = 0;
    char small[512];
    BodyText text(small, sizeof small);
    const char* percent = format != NULL ? strchrnul(format, '%') : NULL;
    if (percent != NULL && *percent == '\0') {
        body = format;
        length = (size_t)(percent - format);
    } else if (format != NULL) {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        va_list longer;
        va_copy(longer, args);
        if (format_body(text, format, &args)) {
            body = text.data();
            length = text.length();
        } else {
            // Not a format of the library's own: the C library formats it.
            const int n = vsnprintf(small, sizeof small, format, again);
            body = small;
            if (n >= (int)sizeof small) {
                std::string& kept = t_body;
                kept.resize((size_t)n + 1);
                vsnprintf(&kept[0], kept.size(), format, longer);
                body = kept.data();
            }
            length = n > 0 ? (size_t)n : 0;
        }
        va_end(longer);
        va_end(again);
        va_end(args);
    }

    locks::MutexLock lock(&g_trace_lock);
    if (!trace_file_open()) {
        return;
    }
    write_line(body, length);
}

namespace {

// A stack entry holding function, for the network thread; NULL on any other thread, and without
// memory (the name is then not kept, and the matching pop finds another name on top and leaves the
// stack as it is).
OSK_TRACE_FUNCTION* entry_for(const char* function) {
    if (function == NULL || !on_network_thread()) {
        return NULL;
    }
    const size_t length = strlen(function);
    OSK_TRACE_FUNCTION* entry = t_spare_entries.take(length);
    if (entry != NULL) {
        memcpy(entry->function, function, length + 1);
        entry->length = length;
        // The column: the name padded to 31 columns, then " |" (blanks up to the room read whole).
        char* column = entry->function + length + 1;
        const size_t padded = length < 31 ? 31 : length;
        memset(column, ' ', entry->capacity - length - 1);
        memcpy(column, function, length);
        column[padded + 1] = '|';
        entry->column_length = padded + 2;
    }
    return entry;
}

// Under the lock: links the entry on top of the stack.
void push_entry(OSK_TRACE_FUNCTION* entry) REQUIRES(g_trace_lock) {
    if (entry != NULL) {
        entry->next = g_trace_function_stack;
        g_trace_function_stack = entry;
    }
}

// Under the lock: unlinks the top entry when it names function (network thread only); gives it, or
// NULL.
OSK_TRACE_FUNCTION* pop_entry(const char* function) REQUIRES(g_trace_lock) {
    OSK_TRACE_FUNCTION* top = g_trace_function_stack;
    if (top == NULL || strcmp(top->function, function) != 0) {
        return NULL;
    }
    g_trace_function_stack = top->next;
    return top;
}

}  // namespace

void osk_trace_push(const char* function) {
    OSK_TRACE_FUNCTION* entry = entry_for(function);
    if (entry == NULL) {
        return;
    }
    locks::MutexLock lock(&g_trace_lock);
    push_entry(entry);
}

void osk_trace_pop(const char* function) {
    if (function == NULL || !on_network_thread()) {
        return;
    }
    OSK_TRACE_FUNCTION* top;
    {
        locks::MutexLock lock(&g_trace_lock);
        top = pop_entry(function);
    }
    if (top != NULL) {
        t_spare_entries.give(top);
    }
}

void osk_trace_enter(const char* function, const char* file, int line) {
    OSK_TRACE_FUNCTION* entry = entry_for(function);
    const bool traced = osk_trace_check(file, line) != 0;
    locks::MutexLock lock(&g_trace_lock);
    push_entry(entry);
    if (traced && trace_file_open()) {
        write_line("{", 1);
        g_trace_indent += 2;
    }
}

void osk_trace_leave(const char* function, const char* file, int line) {
    const bool traced = osk_trace_check(file, line) != 0;
    const bool keeps_stack = function != NULL && on_network_thread();
    OSK_TRACE_FUNCTION* top = NULL;
    {
        locks::MutexLock lock(&g_trace_lock);
        if (traced && trace_file_open()) {
            g_trace_indent -= 2;
            write_line("}", 1);
        }
        if (keeps_stack) {
            top = pop_entry(function);
        }
    }
    if (top != NULL) {
        t_spare_entries.give(top);
    }
}

void osk_trace_terminate(void) {
    locks::MutexLock lock(&g_trace_lock);
    if (g_trace_file == NULL) {
        return;
    }
    if (g_trace_file->file != NULL) {
        fflush(g_trace_file->file);
        fclose(g_trace_file->file);
        g_trace_file->file = NULL;
        g_trace_fd = -1;
    }
    osk_lfile_free(g_trace_file);
    g_trace_file = NULL;
}
