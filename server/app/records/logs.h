// The server's two text logs in the working directory: errorlog.txt, one line per failure, always; and
// tcpiplog.txt, only with "Log all Messages", every game message received from a known client or sent,
// and the connection events.
//
// Each file is created on its first line of the run (replacing an earlier run's file), readable and
// writable by its owner only, flushed after every line and closed by close_logs. A file holds at most
// LOG_FILE_MAX_BYTES: the line that would pass it first moves the file to its backup (name + ".bak",
// replacing the one before), so each log takes at most twice that on disk. While a thread handles what
// a connection caused (LoggingConnection: its message, or its close for a limit), the error lines it
// writes count against the connection's address and against all clients together (client_limits.h:
// ERROR_LINE_ADDRESS_RATE, ERROR_LINE_CLIENTS_RATE), whatever the connection; what is left out is told
// by one line a minute at most, and at close_logs. The message log lines count against the connection:
// MESSAGE_LOG_BYTES_PER_CONNECTION_PER_SECOND bytes a second after a burst of MESSAGE_LOG_BYTE_BURST;
// one line in the same log then tells how many lines of that second were left out. Control bytes in a
// line (client texts can carry any byte) are written as \xNN, so no line can end early or forge
// another. Passcodes (HLO, IAM, and IAM echoed in YES, REJ or HUH) are written as "***" in the message
// log.
#ifndef ARBITRIX_APP_LOGS_H
#define ARBITRIX_APP_LOGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client_limits.h"
#include "token_seq.h"

namespace arbitrix {

inline constexpr const char* ERROR_LOG_FILE = "errorlog.txt";
inline constexpr const char* MESSAGE_LOG_FILE = "tcpiplog.txt";
inline constexpr const char* LOG_BACKUP_SUFFIX = ".bak";

// The text form of a message for an error line: whole when it has at most LOGGED_MESSAGE_CHARS
// characters, else its first LOGGED_MESSAGE_CHARS followed by "... (N tokens in all)".
std::string logged_message_text(const TokenSeq& message);

// One error line: format filled as printf fills it, then a line end. Safe to call from any thread.
// Client texts go in as arguments, never as the format.
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One message line of tcpiplog.txt: "ALL << " when to_all is set, else "%3d " and ">> " (received) or
// "<< " (sent); then the message's text form. Nothing when "Log all Messages" is off.
void log_message(bool received, bool to_all, const TokenSeq& message, std::int32_t connection_id);
// One event line of tcpiplog.txt: "%3d == text". Nothing when "Log all Messages" is off.
void log_text(std::int32_t connection_id, std::string_view text);
// The error lines written on this thread while it lives are the connection's (0: nobody's, the
// server's own), charged to its peer's address (network byte order; 0 when unknown).
class LoggingConnection {
public:
    LoggingConnection(std::int32_t connection_id, std::uint32_t address);
    ~LoggingConnection();
    LoggingConnection(const LoggingConnection&) = delete;
    LoggingConnection& operator=(const LoggingConnection&) = delete;

private:
    std::int32_t previous_;
    std::uint32_t previous_address_;
};
// The timer: writes the summary of the clients' error lines left out once its minute has come, and the
// "left out" line of every connection whose second of left-out message log lines is over.
void flush_left_out_error_lines();
// The connection's message log budget starts afresh (its next connection under the id inherits nothing),
// after the line telling what it left out, if any. Its error lines' budget is its address's, which
// stays.
void reset_log_budgets(std::int32_t connection_id);
// The size limit of each file; 0 puts back LOG_FILE_MAX_BYTES. For tests.
void limit_log_files(std::size_t bytes);

// Closes both files; nothing is written after it, until reset_logs.
void close_logs();

// Closes both files and makes the next lines create them in directory (empty: the working directory).
// For tests and tools.
void reset_logs(const std::string& directory = std::string());

// The helpers the writers use, open for tests.
// text with every byte below 0x20 and 0x7F written as \xNN (two upper-case hex digits).
std::string escape_log_text(std::string_view text);
// The message's text form with its passcodes replaced by "***".
std::string masked_message_text(const TokenSeq& message);

}  // namespace arbitrix

#endif
