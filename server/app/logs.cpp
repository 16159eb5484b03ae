#include "logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "server_state.h"
#include "token.h"
#include "token_names.h"

namespace arbitrix {

namespace {

// Guards both files: log_error also runs on the library's network thread (a message it could not
// queue), and its first-use open must not race a line from the GUI thread.
std::mutex log_mutex;
std::FILE* error_log_file = nullptr;
std::FILE* message_log_file = nullptr;
std::string log_directory;
bool logs_closed = false;

// Opens name in the log directory, truncating it, readable and writable by the owner only (also when
// an earlier run left the file with wider rights). Null when it cannot be opened.
std::FILE* open_log(const char* name) {
    const std::string path = log_directory.empty() ? std::string(name) : log_directory + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) ::close(fd);
    return file;
}

// The message log, opened on first use; null when it cannot be written. Caller holds log_mutex.
std::FILE* message_log() {
    if (logs_closed) return nullptr;
    if (message_log_file == nullptr) message_log_file = open_log(MESSAGE_LOG_FILE);
    return message_log_file;
}

// Appends text to out with every control character as \xHH.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            const char escaped[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
            out.append(escaped, sizeof escaped);
        } else {
            out += ch;
        }
    }
}

// Writes head, the escaped text and a newline with one write call, so that the line is in the file
// when this returns; the stream's own buffer is never used. Caller holds log_mutex.
void write_line(std::FILE* file, std::string_view head, std::string_view text) {
    static std::string line;  // kept between lines, under log_mutex
    line.clear();
    line.append(head);
    append_escaped(line, text);
    line.push_back('\n');
    const int fd = ::fileno(file);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a log that cannot be written is not acted on
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string id_prefix(std::int32_t connection_id) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%3d ", static_cast<int>(connection_id));
    return buffer;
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

// The text form of the message (as TokenSeq::to_text writes it) with every masked token as "***".
std::string text_with_masks(const TokenSeq& message, const std::vector<bool>& masked) {
    const TokenNameTable& names = TokenNameTable::instance();
    std::string out;
    bool in_text = false;
    for (std::int32_t i = 0; i < message.length(); ++i) {
        const Token t = message[i];
        const bool hidden = masked[static_cast<std::size_t>(i)];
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
            out += std::to_string(t.number());
        } else {
            std::string_view name;
            out += names.find_name(t, name) ? name : std::string_view("???");
        }
        out += ' ';
    }
    if (in_text) out += "' ";
    return out;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string masked_message_text(const TokenSeq& message) {
    const std::int32_t n = message.length();
    const Token first = message.first_token();
    if (n <= 0) return message.to_text();
    std::vector<bool> masked;
    if (first == HLO || first == IAM) {
        masked.assign(static_cast<std::size_t>(n), false);
        mark_passcode(message.data(), 0, n, first == HLO, masked);
    } else if ((first == YES || first == REJ || first == HUH) && message.submessage_count() > 1 &&
               !message.submessage_is_single_token(1)) {
        // An echoed IAM: the content of element 1 (after HUH's ERR when that stands first).
        std::int32_t begin = message.submessage_start(1);
        const std::int32_t end = begin + message.get_submessage(1).length();
        if (first == HUH && message[begin] == ERR) ++begin;
        if (begin >= end || message[begin] != IAM) return message.to_text();
        masked.assign(static_cast<std::size_t>(n), false);
        mark_passcode(message.data(), begin, end, false, masked);
    } else {
        return message.to_text();
    }
    return text_with_masks(message, masked);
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

    std::lock_guard<std::mutex> lock(log_mutex);
    if (logs_closed) return;
    if (error_log_file == nullptr) error_log_file = open_log(ERROR_LOG_FILE);
    if (error_log_file == nullptr) return;
    write_line(error_log_file, std::string_view(), text);
}

void log_message(bool received, bool to_all, const TokenSeq& message, std::int32_t connection_id) {
    if (!server.settings.log_all_messages) return;
    const std::string head = to_all ? std::string("ALL << ") : id_prefix(connection_id) + (received ? ">> " : "<< ");
    const std::string text = masked_message_text(message);
    std::lock_guard<std::mutex> lock(log_mutex);
    std::FILE* file = message_log();
    if (file == nullptr) return;
    write_line(file, head, text);
}

void log_text(std::int32_t connection_id, std::string_view text) {
    if (!server.settings.log_all_messages) return;
    const std::string head = id_prefix(connection_id) + "== ";
    std::lock_guard<std::mutex> lock(log_mutex);
    std::FILE* file = message_log();
    if (file == nullptr) return;
    write_line(file, head, text);
}

void close_logs() {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (error_log_file != nullptr) std::fclose(error_log_file);
    if (message_log_file != nullptr) std::fclose(message_log_file);
    error_log_file = nullptr;
    message_log_file = nullptr;
    logs_closed = true;
}

void reset_logs(const std::string& directory) {
    close_logs();
    std::lock_guard<std::mutex> lock(log_mutex);
    log_directory = directory;
    logs_closed = false;
}

}  // namespace arbitrix
