#include "logs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "rate.h"
#include "server_env.h"
#include "settings.h"
#include "thread_annotations.h"
#include "token.h"
#include "token_names.h"

namespace arbitrix {

namespace {

// Guards both files: log_error also runs on the library's network thread (a message it could not
// queue), and its first-use open must not race a line from the GUI thread.
Mutex log_mutex;
std::string log_directory GUARDED_BY(log_mutex);
bool logs_closed GUARDED_BY(log_mutex) = false;
std::size_t file_limit GUARDED_BY(log_mutex) = LOG_FILE_MAX_BYTES;

// A message log line's head: the connection id right-aligned in three columns and a blank (as "%3d "
// writes it), then tail; put together by hand.
struct LineHead {
    char text[32];
    std::size_t length = 0;
    std::string_view view() const { return std::string_view(text, length); }
};
LineHead id_head(std::int32_t connection_id, std::string_view tail) {
    LineHead head;
    char digits[16];
    char* const end = digits + sizeof digits;
    char* p = end;
    *--p = ' ';
    const bool negative = connection_id < 0;
    std::uint32_t value =
        negative ? 0u - static_cast<std::uint32_t>(connection_id) : static_cast<std::uint32_t>(connection_id);
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) *--p = '-';
    while (end - p < 4) *--p = ' ';
    const auto length = static_cast<std::size_t>(end - p);
    std::memcpy(head.text, p, length);
    std::memcpy(head.text + length, tail.data(), tail.size());  // the tails are a few characters
    head.length = length + tail.size();
    return head;
}

// One log file: open on first use, its bytes counted, moved to its backup when full.
struct LogFile {
    const char* name;
    std::FILE* file = nullptr;
    std::size_t bytes = 0;
};
LogFile error_log GUARDED_BY(log_mutex){ERROR_LOG_FILE};
LogFile message_log_file GUARDED_BY(log_mutex){MESSAGE_LOG_FILE};

std::string log_path(const std::string& name) REQUIRES(log_mutex) {
    return log_directory.empty() ? name : log_directory + "/" + name;
}

// Opens the log in the log directory, truncating it, readable and writable by the owner only (also
// when an earlier run left the file with wider rights). False when it cannot be opened.
bool open_log(LogFile& log) REQUIRES(log_mutex) {
    const std::string path = log_path(log.name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
    log.file = ::fdopen(fd, "w");
    if (log.file == nullptr) ::close(fd);
    log.bytes = 0;
    return log.file != nullptr;
}

void close_log(LogFile& log) REQUIRES(log_mutex) {
    if (log.file != nullptr) std::fclose(log.file);
    log.file = nullptr;
}

// The log, opened on first use; false when it cannot be written. Caller holds log_mutex.
bool ready(LogFile& log) REQUIRES(log_mutex) {
    if (logs_closed) return false;
    return log.file != nullptr || open_log(log);
}

// Appends text to out with every control character as \xHH; the runs between them go in whole.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto control = [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    };
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!control(text[i])) continue;
        out.append(text.data() + from, i - from);
        const auto c = static_cast<unsigned char>(text[i]);
        const char escaped[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
        out.append(escaped, sizeof escaped);
        from = i + 1;
    }
    out.append(text.data() + from, text.size() - from);
}

// Writes one line: head, the escaped text and a newline, put together in one buffer and written with
// one write call, so that the line is in the file when this returns (the stream's own buffer is never
// used). A line that would take the file past its limit first moves the file to its backup (replacing
// the one before) and starts it afresh. Caller holds log_mutex.
void write_line(LogFile& log, std::string_view head, std::string_view text) REQUIRES(log_mutex) {
    static std::string line;  // kept between lines, under log_mutex
    line.clear();
    line.append(head);
    append_escaped(line, text);
    line.push_back('\n');
    const std::size_t size = line.size();
    if (log.bytes > 0 && log.bytes + size > file_limit) {
        close_log(log);
        (void)std::rename(log_path(log.name).c_str(), log_path(std::string(log.name) + LOG_BACKUP_SUFFIX).c_str());
        if (!open_log(log)) return;
    }
    const int fd = ::fileno(log.file);
    const char* p = line.data();
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a log that cannot be written is not acted on
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    log.bytes += size;
}

// The connection whose message the thread handles (0: none), and its peer's address.
thread_local std::int32_t logging_connection = 0;
thread_local std::uint32_t logging_address = 0;
// What one connection may still write to the message log: a bucket of bytes, and the lines left out in
// the current second.
struct LogBudget {
    TokenBucket bucket;
    std::int64_t second = 0;
    std::int32_t left_out = 0;
};
struct LogLimit {
    LogFile* log;
    std::map<std::int32_t, LogBudget>* budgets;
    Rate rate;
};
std::map<std::int32_t, LogBudget> message_byte_budgets GUARDED_BY(log_mutex);
const LogLimit MESSAGE_BYTE_LIMIT{
    &message_log_file, &message_byte_budgets, {MESSAGE_LOG_BYTES_PER_CONNECTION_PER_SECOND, MESSAGE_LOG_BYTE_BURST}};

// The summary of the lines left out in the budget's second, if any. Caller holds log_mutex.
void write_left_out(LogFile& log, std::int32_t connection_id, LogBudget& budget) REQUIRES(log_mutex) {
    if (budget.left_out == 0 || !ready(log)) return;
    static constexpr std::string_view TAIL = " more lines in one second left out";
    char text[16 + TAIL.size()];
    char* const end = std::to_chars(text, text + 16, budget.left_out).ptr;
    std::memcpy(end, TAIL.data(), TAIL.size());
    write_line(log, id_head(connection_id, "== ").view(),
               std::string_view(text, static_cast<std::size_t>(end - text) + TAIL.size()));
    budget.left_out = 0;
}

// True when the connection may write amount more (one line, or its bytes) to the log now. Caller holds
// log_mutex.
bool within_budget(const LogLimit& limit, std::int32_t connection_id, double amount) REQUIRES(log_mutex) {
    const std::int64_t now_ms = server_milliseconds();
    LogBudget& budget = (*limit.budgets)[connection_id];
    if (budget.second != now_ms / 1000) {
        write_left_out(*limit.log, connection_id, budget);
        budget.second = now_ms / 1000;
    }
    if (budget.bucket.take(amount, limit.rate, now_ms)) return true;
    ++budget.left_out;
    return false;
}

// The error lines clients cause, by address and all together (ERROR_LINE_ADDRESS_RATE,
// ERROR_LINE_CLIENTS_RATE), and what was left out since the last summary. Under log_mutex.
struct AddressLines {
    TokenBucket bucket;
    std::int64_t left_out = 0;  // since the last summary
};
struct ClientLines {
    AddressTable<AddressLines> by_address{ERROR_LINE_ADDRESSES};
    TokenBucket all;
    std::int64_t left_out = 0;
    std::size_t addresses = 0;  // addresses that had lines left out since the last summary
    std::uint32_t heaviest = 0;
    std::int64_t heaviest_left_out = 0;
    std::int64_t since_ms = 0;  // the first line left out since the last summary
    bool summarised = false;    // a summary was written in this run
    std::int64_t summary_ms = 0;
};
ClientLines client_lines GUARDED_BY(log_mutex);

// The parts of ERROR_LINE_UNIT_BYTES the line takes on disk (its escapes and line end included).
double line_units(std::string_view text) {
    std::size_t bytes = text.size() + 1;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) bytes += 3;
    }
    return static_cast<double>((bytes + ERROR_LINE_UNIT_BYTES - 1) / ERROR_LINE_UNIT_BYTES);
}

// True, charging it, when the client's address and all clients have room for the line; false, counting
// it as left out, otherwise. Caller holds log_mutex.
bool within_client_budget(std::uint32_t address, std::string_view text) REQUIRES(log_mutex) {
    const std::int64_t now_ms = server_milliseconds();
    const double units = line_units(text);
    AddressLines& lines = client_lines.by_address.at(address);
    if (lines.bucket.level(ERROR_LINE_ADDRESS_RATE, now_ms) >= units &&
        client_lines.all.level(ERROR_LINE_CLIENTS_RATE, now_ms) >= units) {
        lines.bucket.take(units, ERROR_LINE_ADDRESS_RATE, now_ms);
        client_lines.all.take(units, ERROR_LINE_CLIENTS_RATE, now_ms);
        return true;
    }
    if (client_lines.left_out == 0) client_lines.since_ms = now_ms;
    ++client_lines.left_out;
    if (lines.left_out++ == 0) ++client_lines.addresses;
    if (lines.left_out > client_lines.heaviest_left_out) {
        client_lines.heaviest_left_out = lines.left_out;
        client_lines.heaviest = address;
    }
    return false;
}

std::string dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    const in_addr in{address};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// The summary of the client lines left out, when there are any and (unless at_end) the last summary
// is a minute old. Caller holds log_mutex.
void summarise_client_lines(std::int64_t now_ms, bool at_end) REQUIRES(log_mutex) {
    ClientLines& c = client_lines;
    if (c.left_out == 0) return;
    if (!at_end && c.summarised && now_ms - c.summary_ms < ERROR_LINES_LEFT_OUT_SUMMARY_MS) return;
    if (!ready(error_log)) return;
    char text[ERROR_LINE_SUMMARY_BYTES];
    std::snprintf(text, sizeof text,
                  "%lld error lines of clients left out in %lld s, from %zu address%s; the most, %lld, from %s",
                  static_cast<long long>(c.left_out), std::max<long long>(1, (now_ms - c.since_ms + 999) / 1000),
                  c.addresses, c.addresses == 1 ? "" : "es", static_cast<long long>(c.heaviest_left_out),
                  dotted(c.heaviest).c_str());
    write_line(error_log, std::string_view(), text);
    // The counts start afresh; the budgets go on.
    c.by_address.for_each([](AddressLines& lines) { lines.left_out = 0; });
    c.left_out = 0;
    c.addresses = 0;
    c.heaviest = 0;
    c.heaviest_left_out = 0;
    c.summarised = true;
    c.summary_ms = now_ms;
}

// A message log line of the connection whose message the thread handles. Caller holds log_mutex.
bool within_message_log_budget(std::size_t bytes) REQUIRES(log_mutex) {
    return logging_connection <= 0 || within_budget(MESSAGE_BYTE_LIMIT, logging_connection, static_cast<double>(bytes));
}

// Marks the passcode tokens of the IAM message at tokens[begin, end): every token of the elements
// after the power but brackets and ERR (a received IAM is logged before its syntax is checked, so the
// passcode may stand anywhere there; an echo in HUH carries ERR before the failing element). HLO
// ( power ) ( passcode ) ( options ) has it in element 2 only.
void mark_passcode(const Token* tokens, std::int32_t begin, std::int32_t end, bool hlo, std::vector<bool>& masked) {
    std::int32_t depth = 0;
    std::int32_t element = -1;
    for (std::int32_t i = begin; i < end; ++i) {
        const Token t = tokens[i];
        if (depth == 0) ++element;
        if (t == OPEN_BRACKET) {
            ++depth;
            continue;
        }
        if (t == CLOSE_BRACKET) {
            --depth;
            continue;
        }
        const bool secret = hlo ? element == 2 : element >= 2 && t != ERR;
        if (secret) masked[static_cast<std::size_t>(i)] = true;
    }
}

// Appends the text form of the message (as TokenSeq::to_text writes it) to out, with every token
// marked in masked, when there is one, as "***".
void append_message_text(std::string& out, const TokenSeq& message, const std::vector<bool>* masked) {
    const TokenNameTable& names = TokenNameTable::instance();
    bool in_text = false;
    for (std::int32_t i = 0; i < message.length(); ++i) {
        const Token t = message[i];
        const bool hidden = masked != nullptr && (*masked)[static_cast<std::size_t>(i)];
        if (t.is_text() && !hidden) {
            if (!in_text) out += '\'';
            in_text = true;
            out += t.text_char();
            continue;
        }
        if (in_text) out += "' ";
        in_text = false;
        if (hidden) {
            out += "***";
        } else if (t.is_number()) {
            char digits[8];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, t.number()).ptr);
        } else {
            std::string_view name;
            out += names.find_name(t, name) ? name : std::string_view("???");
        }
        out += ' ';
    }
    if (in_text) out += "' ";
}

// Marks the message's passcodes in masked (one entry a token): true when it carries any.
bool mark_passcodes(const TokenSeq& message, std::vector<bool>& masked) {
    const std::int32_t n = message.length();
    const Token first = message.first_token();
    if (n <= 0) return false;
    if (first == HLO || first == IAM) {
        masked.assign(static_cast<std::size_t>(n), false);
        mark_passcode(message.data(), 0, n, first == HLO, masked);
        return true;
    }
    if ((first == YES || first == REJ || first == HUH) && message.submessage_count() > 1 &&
        !message.submessage_is_single_token(1)) {
        // An echoed IAM: the content of element 1 (after HUH's ERR when that stands first).
        std::int32_t begin = message.submessage_start(1);
        const std::int32_t end = begin + message.get_submessage(1).length();
        if (first == HUH && message[begin] == ERR) ++begin;
        if (begin >= end || message[begin] != IAM) return false;
        masked.assign(static_cast<std::size_t>(n), false);
        mark_passcode(message.data(), begin, end, false, masked);
        return true;
    }
    return false;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string masked_message_text(const TokenSeq& message) {
    std::vector<bool> masked;
    std::string out;
    append_message_text(out, message, mark_passcodes(message, masked) ? &masked : nullptr);
    return out;
}

std::string logged_message_text(const TokenSeq& message) {
    std::string text = message.to_text();
    if (text.size() <= LOGGED_MESSAGE_CHARS) return text;
    text.resize(LOGGED_MESSAGE_CHARS);
    text += "... (" + std::to_string(message.length()) + " tokens in all)";
    return text;
}

void log_error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    char small[512];
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (needed < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(needed));
    } else {
        text.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, copy);
        text.resize(static_cast<std::size_t>(needed));
    }
    va_end(copy);

    MutexLock lock(&log_mutex);
    if (logs_closed) return;
    if (logging_connection > 0 && !within_client_budget(logging_address, text)) return;
    if (!ready(error_log)) return;
    write_line(error_log, std::string_view(), text);
}

LoggingConnection::LoggingConnection(std::int32_t connection_id, std::uint32_t address)
    : previous_(logging_connection), previous_address_(logging_address) {
    logging_connection = connection_id;
    logging_address = address;
}

LoggingConnection::~LoggingConnection() {
    logging_connection = previous_;
    logging_address = previous_address_;
}

void flush_left_out_error_lines() {
    const std::int64_t now_ms = server_milliseconds();
    MutexLock lock(&log_mutex);
    summarise_client_lines(now_ms, false);
    for (const LogLimit* limit : {&MESSAGE_BYTE_LIMIT}) {
        for (auto entry = limit->budgets->begin(); entry != limit->budgets->end();) {
            const std::int32_t id = entry->first;
            ++entry;
            LogBudget& budget = (*limit->budgets)[id];
            if (budget.second != now_ms / 1000) write_left_out(*limit->log, id, budget);
            // A full budget is as good as none: the table keeps only connections that wrote lately.
            if (budget.bucket.full(limit->rate, now_ms) && budget.left_out == 0) limit->budgets->erase(id);
        }
    }
}

void reset_log_budgets(std::int32_t connection_id) {
    MutexLock lock(&log_mutex);
    // What the connection left out is told before its budget goes.
    for (const LogLimit* limit : {&MESSAGE_BYTE_LIMIT}) {
        const auto budget = limit->budgets->find(connection_id);
        if (budget == limit->budgets->end()) continue;
        write_left_out(*limit->log, connection_id, budget->second);
        limit->budgets->erase(budget);
    }
}

void limit_log_files(std::size_t bytes) {
    MutexLock lock(&log_mutex);
    file_limit = bytes != 0 ? bytes : LOG_FILE_MAX_BYTES;
}

void log_message(bool received, bool to_all, const TokenSeq& message, std::int32_t connection_id) {
    if (!running_settings().log_all_messages) return;
    static constexpr std::string_view ALL_HEAD = "ALL << ";
    const LineHead id = to_all ? LineHead{} : id_head(connection_id, received ? ">> " : "<< ");
    const std::string_view head = to_all ? ALL_HEAD : id.view();
    // The text is put together in the thread's kept buffers, outside the lock.
    thread_local std::string text;
    thread_local std::vector<bool> masked;
    text.clear();
    append_message_text(text, message, mark_passcodes(message, masked) ? &masked : nullptr);
    MutexLock lock(&log_mutex);
    if (!ready(message_log_file) || !within_message_log_budget(head.size() + text.size() + 1)) return;
    write_line(message_log_file, head, text);
}

void log_text(std::int32_t connection_id, std::string_view text) {
    if (!running_settings().log_all_messages) return;
    const LineHead head = id_head(connection_id, "== ");
    MutexLock lock(&log_mutex);
    if (!ready(message_log_file) || !within_message_log_budget(head.length + text.size() + 1)) return;
    write_line(message_log_file, head.view(), text);
}

void close_logs() {
    MutexLock lock(&log_mutex);
    // What clients had left out since the last summary is told before the log ends.
    if (!logs_closed) summarise_client_lines(server_milliseconds(), true);
    close_log(error_log);
    close_log(message_log_file);
    client_lines = ClientLines{};
    message_byte_budgets.clear();
    logs_closed = true;
}

void reset_logs(const std::string& directory) {
    close_logs();
    MutexLock lock(&log_mutex);
    log_directory = directory;
    logs_closed = false;
}

}  // namespace arbitrix
