#include "logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "server_state.h"
#include "token.h"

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

void write_line(std::FILE* file, std::string_view head, std::string_view text) {
    const std::string line = escape_log_text(text);
    if (!head.empty()) std::fwrite(head.data(), 1, head.size(), file);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

std::string id_prefix(std::int32_t connection_id) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%3d ", static_cast<int>(connection_id));
    return buffer;
}

// The text form of message with the bracketed elements that mask() names written as "( *** ) " and the
// bracketed element that inner() names rendered by inner_text. Runs of single-token elements are
// rendered together, so quoted texts come out as the whole message's text form has them.
template <typename Mask, typename Inner>
std::string render_elements(const TokenSeq& message, Mask mask, Inner inner) {
    std::string out;
    std::vector<Token> run;
    auto flush_run = [&] {
        if (run.empty()) return;
        TokenSeq part;
        part.set_tokens(run.data(), static_cast<std::int32_t>(run.size()));
        out += part.to_text();
        run.clear();
    };
    const std::int32_t count = message.submessage_count();
    for (std::int32_t i = 0; i < count; ++i) {
        if (message.submessage_is_single_token(i)) {
            run.push_back(message[message.submessage_start(i)]);
            continue;
        }
        flush_run();
        if (mask(i)) {
            out += "( *** ) ";
        } else {
            out += "( ";
            out += inner(i, message.get_submessage(i));
            out += ") ";
        }
    }
    flush_run();
    return out;
}

// IAM ( power ) ( passcode ): every bracketed element after the power may carry the passcode (an echo
// in HUH also carries ERR before the failing element).
std::string masked_iam_text(const TokenSeq& iam) {
    return render_elements(
        iam, [](std::int32_t i) { return i >= 2; },
        [](std::int32_t, const TokenSeq& element) { return element.to_text(); });
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string masked_message_text(const TokenSeq& message) {
    const Token first = message.first_token();
    auto plain = [](std::int32_t, const TokenSeq& element) { return element.to_text(); };
    if (first == HLO) {
        // HLO ( power ) ( passcode ) ( options )
        return render_elements(message, [](std::int32_t i) { return i == 2; }, plain);
    }
    if (first == IAM) return masked_iam_text(message);
    if ((first == YES || first == REJ || first == HUH) && message.submessage_count() > 1 &&
        !message.submessage_is_single_token(1) && message[message.submessage_start(1)] == IAM) {
        return render_elements(
            message, [](std::int32_t) { return false; },
            [](std::int32_t i, const TokenSeq& element) {
                return i == 1 ? masked_iam_text(element) : element.to_text();
            });
    }
    return message.to_text();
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
    if (!settings.log_all_messages) return;
    const std::string head = to_all ? std::string("ALL << ")
                                    : id_prefix(connection_id) + (received ? ">> " : "<< ");
    const std::string text = masked_message_text(message);
    std::lock_guard<std::mutex> lock(log_mutex);
    std::FILE* file = message_log();
    if (file == nullptr) return;
    write_line(file, head, text);
}

void log_text(std::int32_t connection_id, std::string_view text) {
    if (!settings.log_all_messages) return;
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
