// Every limit the server holds a client to, grouped by what it guards: the slots, the server's time,
// what a client makes the others receive, memory and disk. Each says when it acts and what the server
// then does, with the errorlog.txt line it writes; docs/limits.md gives the measured figures.
//
// A limit acts only under pressure (what it guards is actually short) and then against the client that
// takes the most of it. Nothing here is a setting: the operator's settings are the setup dialog's.
#ifndef ARBITRIX_APP_CLIENT_LIMITS_H
#define ARBITRIX_APP_CLIENT_LIMITS_H

#include <cstddef>
#include <cstdint>

#include "rate.h"

namespace arbitrix {

// --- Slots -------------------------------------------------------------------------------------------

// The connections the library serves at once.
inline constexpr std::int32_t MAX_CLIENT_CONNECTIONS = 49;
// The longest round trip of a well-behaved client's link (a slow machine far away): no grace is shorter
// than what such a client needs to answer, counted from when the server handled what it answers.
inline constexpr std::int64_t SLOWEST_ROUND_TRIP_MS = 2000;
// While a connection waits for a slot, a connection not introduced that has said nothing and a player or
// observer that has not accepted the map are closed this long after their handshake (or NME or OBS) at
// the earliest: three round trips of the slowest link (the map's name, its definition asked for, the
// acceptance); one that talks without introducing itself after INTRODUCTION_SECONDS. The line reads
// "Connection N closed: silent for S s while the slots are short", S the seconds it waited (or "named
// but not ready", "observing without the map", "not introduced", "refused a seat as an observer").
inline constexpr std::int64_t PRESSURE_GRACE_MS = 3 * SLOWEST_ROUND_TRIP_MS;
// A connection in a slot kept for a player has this long after its handshake to take its power (or name
// itself before the game): a real player sends its IAM or NME as soon as its handshake is done, so it
// arrives a round trip after it (the slowest link's, and half a second more). No longer: the player
// waiting for the slot may stand behind connections in the listen backlog that each hold the slot this
// long, and a dozen of them must fit in the handshake limit (30 s) the player waits in it. The line
// reads "Connection N closed: in a slot kept for a player for S s while the slots are short".
inline constexpr std::int64_t KEPT_SLOT_GRACE_MS = SLOWEST_ROUND_TRIP_MS + 500;
inline constexpr std::int32_t INTRODUCTION_SECONDS = 30;

// Names and versions in NME longer than this many characters are refused (REJ).
inline constexpr std::size_t MAX_NAME_CHARS = 64;
inline constexpr std::size_t MAX_VERSION_CHARS = 64;

// Guessing a passcode: the first IAM_FREE_WRONG_PASSCODES wrong passcodes of a count cost nothing; each
// further one makes the power take no IAM counted by it for a wait that doubles from
// IAM_FIRST_WAIT_SECONDS up to IAM_LONGEST_WAIT_SECONDS (reclaim.h), with the line "IAM refused: POWER
// waits N s after M wrong passcodes - id K" for an IAM during a wait.
inline constexpr std::int32_t IAM_FREE_WRONG_PASSCODES = 2;
inline constexpr std::int32_t IAM_FIRST_WAIT_SECONDS = 1;
inline constexpr std::int32_t IAM_LONGEST_WAIT_SECONDS = 32;
// The addresses a power's table of guesses keeps (the least recently used going first): about 130
// bytes each.
inline constexpr std::size_t PASSCODE_GUESS_ADDRESSES = 1024;

// --- The server's time -------------------------------------------------------------------------------

// One WM_QUEUED_MESSAGES handles at most this many records, or for at most this long, and then lets
// the dialog's timers and the operator run before the next batch.
inline constexpr int INTAKE_BATCH_MESSAGES = 100;
inline constexpr int INTAKE_BATCH_MS = 20;
// The share of the server's work a connection may have cost beyond the cheapest connection with messages
// waiting before its own step back (MessageQueue): the bytes of the messages taken and what answering
// them cost. No line: a connection over its share only waits behind the others.
inline constexpr std::int64_t INTAKE_TURN_BYTES = 8 * 1024;
// What a connection has cost the server (its messages' bytes and what answering them cost) halves every
// this long, whether or not it has messages waiting: a client whose answers cost much steps back for
// a while after them, and one that asked much once is as good as new a few seconds later.
inline constexpr std::int64_t INTAKE_COST_HALF_LIFE_MS = SLOWEST_ROUND_TRIP_MS;
// What answering a message cost is the bytes of its answer, or its processor time beyond
// INTAKE_FREE_PROCESSOR_MS at this many bytes a millisecond where that is more (a question whose answer
// takes long to make, as a history of a long game): a millisecond of the server's work is a turn. The
// allowance is more than any message of a well-behaved client takes on a slow machine with every
// message logged, so that the jitter of its handling (a write to a log that stalls) never steps it back.
inline constexpr double INTAKE_BYTES_PER_PROCESSOR_MS = static_cast<double>(INTAKE_TURN_BYTES);
inline constexpr std::int64_t INTAKE_FREE_PROCESSOR_MS = 2;
// A connection for which the library holds more than this (answers it has not read yet), beyond what
// others relayed to it lately, has its next messages wait until it has read them: a client that asks
// faster than it reads is slowed, and what it is owed never stands before the others' answers. Above
// what relays may fill a recipient's socket to (RELAY_QUEUE_LIMIT_BYTES), and what was relayed to it
// does not count, so that others' relays never hold a client's own messages back. Looked at for every
// waiting connection at the start of a batch and for each connection after each of its messages. No
// line.
inline constexpr std::uint64_t INTAKE_HELD_ANSWER_BYTES = 320 * 1024;
// While every message is logged (the library traces each token it reads), the bytes of one connection's
// messages per second and their burst; past them the connection is cut off: "Connection N cut off:
// more than its traced intake budget of bytes per second".
inline constexpr double TRACED_INTAKE_BYTES_PER_SECOND = 32 * 1024;
inline constexpr double TRACED_INTAKE_BYTE_BURST = 256 * 1024;
inline constexpr Rate TRACED_INTAKE_RATE{TRACED_INTAKE_BYTES_PER_SECOND, TRACED_INTAKE_BYTE_BURST};

// --- What a client makes the others receive ---------------------------------------------------------

// A recipient whose oldest unwritten byte has waited no longer than this (a slow link's round trip:
// a reader drains any burst well within it) takes any relay (ADM, FRM, the status lines), the largest
// message too. Past it, the senders with the largest shares of what it was relayed are refused first,
// more of them the longer its bytes have waited, and at RELAY_WAIT_LIMIT_MS every relay: REJ to the
// sender (a status line is not sent), "Relay to connection N refused: its bytes waiting M ms, B bytes
// held back". The game's own messages are never refused.
inline constexpr std::int64_t RELAY_WAIT_MS = SLOWEST_ROUND_TRIP_MS;
inline constexpr std::int64_t RELAY_WAIT_LIMIT_MS = RELAY_WAIT_MS + SLOWEST_ROUND_TRIP_MS / 2;
// The same for what a recipient's socket would not take (a client that does not read): it takes any
// relay while no more than this is held back.
inline constexpr std::uint64_t RELAY_HIGH_WATER_BYTES = 64 * 1024;
// Above the mark, a relay that would take what the library holds back for the recipient past this is
// refused, the senders with the largest shares first, as for the wait. Well below the library's limit on one
// connection's queue (ZRP_MAX_QUEUED_BYTES, 8 MiB), so that a slow recipient's own answers and game
// messages always have room.
inline constexpr std::uint64_t RELAY_QUEUE_LIMIT_BYTES = 256 * 1024;
static_assert(RELAY_QUEUE_LIMIT_BYTES < INTAKE_HELD_ANSWER_BYTES);
// A sender's share of what it made the server relay to one recipient halves every this long; a
// recipient keeps shares for this many senders at most (past it the smallest goes).
inline constexpr std::int64_t RELAY_SHARE_HALF_LIFE_MS = 5000;
inline constexpr std::size_t RELAY_SHARE_SENDERS = 128;

// --- Memory ------------------------------------------------------------------------------------------

// The bytes (messages and record overhead) one connection may have waiting in server.message_queue. Past
// it the connection is cut off: "Connection N cut off: more than 1048576 bytes of its messages waiting
// to be handled", a final message (FM) to the peer, nothing more of it queued, and its end handled as a
// close.
inline constexpr std::size_t INTAKE_BYTES_PER_CONNECTION = 1024 * 1024;
// What a queued record holds in memory beyond its message bytes (the record, the list's share and
// the allocator's), as counted against a connection's limit.
inline constexpr std::size_t QUEUED_RECORD_OVERHEAD_BYTES = 64;

// --- Disk --------------------------------------------------------------------------------------------

// Each log file holds at most this many bytes; past it the file is moved to its .bak name and begun
// anew.
inline constexpr std::size_t LOG_FILE_MAX_BYTES = 10'000'000;
// The error lines a client causes (while the server handles its message, or closes it for a limit)
// count against its address, across its reconnections, and against one budget of all clients together;
// a line of more than ERROR_LINE_UNIT_BYTES on disk counts as one for each such part begun. Each
// address: a burst of ERROR_LINE_ADDRESS_BURST, then ERROR_LINES_PER_ADDRESS_PER_MINUTE; all clients:
// a burst of ERROR_LINE_CLIENTS_BURST, then ERROR_LINES_OF_CLIENTS_PER_MINUTE. The table by address
// keeps ERROR_LINE_ADDRESSES (the least recently seen going first). What is left out is told by one
// line a minute at most (and at the end), "N error lines of clients left out in S s, from A addresses;
// the most, M, from ADDRESS". The server's own lines (start-up, listening, settings, the variant, the
// game's own failures) are never left out. A well-behaved game writes a line or two: it never meets
// these.
inline constexpr std::size_t ERROR_LINE_UNIT_BYTES = 256;
inline constexpr double ERROR_LINE_ADDRESS_BURST = 200;
inline constexpr double ERROR_LINES_PER_ADDRESS_PER_MINUTE = 5;
inline constexpr double ERROR_LINE_CLIENTS_BURST = 1000;
inline constexpr double ERROR_LINES_OF_CLIENTS_PER_MINUTE = 20;
inline constexpr Rate ERROR_LINE_ADDRESS_RATE{ERROR_LINES_PER_ADDRESS_PER_MINUTE / 60, ERROR_LINE_ADDRESS_BURST};
inline constexpr Rate ERROR_LINE_CLIENTS_RATE{ERROR_LINES_OF_CLIENTS_PER_MINUTE / 60, ERROR_LINE_CLIENTS_BURST};
inline constexpr std::size_t ERROR_LINE_ADDRESSES = 1024;
inline constexpr std::int64_t ERROR_LINES_LEFT_OUT_SUMMARY_MS = 60'000;
// A day of the worst loop from any number of addresses, its summaries of at most 160 bytes included,
// leaves two megabytes of errorlog.txt to the server's own lines: no client rolls them away in a day.
inline constexpr std::size_t ERROR_LINE_SUMMARY_BYTES = 160;
inline constexpr double CLIENT_ERROR_LOG_BYTES_A_DAY =
    (ERROR_LINE_CLIENTS_BURST + ERROR_LINES_OF_CLIENTS_PER_MINUTE * 60 * 24) * ERROR_LINE_UNIT_BYTES +
    60 * 24 * ERROR_LINE_SUMMARY_BYTES;
// What one connection may make the server write to the message log each second, after a burst; what
// is left out is told once a second in the same log, "M more lines in one second left out".
inline constexpr std::size_t MESSAGE_LOG_BYTES_PER_CONNECTION_PER_SECOND = 256 * 1024;
inline constexpr std::size_t MESSAGE_LOG_BYTE_BURST = 4 * 1024 * 1024;
// Client messages in error lines are cut to this many characters of their text form (control bytes
// then take four characters each on disk).
inline constexpr std::size_t LOGGED_MESSAGE_CHARS = 200;
static_assert(CLIENT_ERROR_LOG_BYTES_A_DAY + 2'000'000 <= LOG_FILE_MAX_BYTES);

}  // namespace arbitrix

#endif
