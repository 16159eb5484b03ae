#include "outgoing.h"

#include <atomic>
#include <cstring>

#include "intake_gate.h"
#include "logs.h"
#include "server_env.h"
#include "server_state.h"
#include "zrplink.h"

namespace arbitrix {

namespace {

// Sizes buffer for a DM of body_bytes and writes its header.
void dm_header_into(std::vector<std::uint8_t>& buffer, std::int32_t body_bytes) {
    buffer.resize(static_cast<std::size_t>(ZRP_MSG_HDR_SIZE + body_bytes));
    const auto length = static_cast<std::uint16_t>(body_bytes);
    buffer[0] = ZRP_MSG_TYPE_DM;
    buffer[1] = 0;
    std::memcpy(&buffer[2], &length, sizeof length);
}

std::vector<std::uint8_t> dm_with_body(std::int32_t body_bytes) {
    std::vector<std::uint8_t> buffer;
    dm_header_into(buffer, body_bytes);
    return buffer;
}

// The DM of a message that has one (0 to MAX_DM_TOKENS tokens) after what buffer holds.
void append_dm(std::vector<std::uint8_t>& buffer, const Token* tokens, std::int32_t n) {
    const std::size_t start = buffer.size();
    const auto length = static_cast<std::uint16_t>(2 * n);
    buffer.resize(start + ZRP_MSG_HDR_SIZE + length);
    buffer[start] = ZRP_MSG_TYPE_DM;
    buffer[start + 1] = 0;
    std::memcpy(&buffer[start + 2], &length, sizeof length);
    if (n > 0) std::memcpy(&buffer[start + ZRP_MSG_HDR_SIZE], tokens, length);
}

// build_dm into a buffer the caller keeps between messages; empty when the message has no DM.
void build_dm_into(std::vector<std::uint8_t>& buffer, const TokenSeq& message) {
    const std::int32_t n = message.length();
    buffer.clear();
    if (n >= 0 && n <= MAX_DM_TOKENS) append_dm(buffer, message.data(), n);
}

// Written on the GUI thread; atomic so that a reading from elsewhere is sound.
std::atomic<std::uint64_t> bytes_handed{0};
std::atomic<std::uint64_t> game_bytes_handed{0};

// Counts a message of bytes handed to the library for queued recipients.
void count_handed(std::size_t bytes, int queued) {
    if (queued == 0) return;
    const std::uint64_t total = bytes * static_cast<std::uint64_t>(queued);
    bytes_handed.fetch_add(total, std::memory_order_relaxed);
    if (GameSends::active()) game_bytes_handed.fetch_add(total, std::memory_order_relaxed);
}

// A connection whose close the library has reported gets nothing more: its id may already belong to
// the next connection (see intake_gate.h).
void hand_to_library(const std::vector<std::uint8_t>& buffer, std::int32_t connection_id) {
    int queued = 0;
    const bool open = intake_gate.send_if_open(connection_id, [&] {
        const SendMessageFunction send = server_env().send;
        queued = send != nullptr ? send(buffer.data(), static_cast<int>(buffer.size()), connection_id) : 0;
    });
    if (open && queued == 0) log_error("Failed to send message");
    count_handed(buffer.size(), queued);
}

// One message of length bytes to the count open ids, under the gate's mutex: how many it was queued
// for.
int send_to_open_ids(const std::uint8_t* bytes, int length, const std::int32_t* ids, std::size_t count) {
    const ServerEnv& env = server_env();
    if (env.send_broadcast != nullptr) {
        static_assert(sizeof(std::int32_t) == sizeof(int));
        return env.send_broadcast(bytes, length, reinterpret_cast<const int*>(ids), static_cast<int>(count))
                   ? static_cast<int>(count)
                   : 0;
    }
    int queued = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (env.send != nullptr && env.send(bytes, length, ids[i]) != 0) ++queued;
    }
    return queued;
}

// The same for the recipients of broadcasts: the gate is checked once for all of them and every
// message, the DMs that lie one after another in bytes, each ending where ends says, handed to the
// library in their order within that one check.
void hand_to_library(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& ends,
                     const std::vector<std::int32_t>& connection_ids) {
    thread_local std::vector<std::int32_t> open_ids;
    thread_local std::vector<int> queued;
    open_ids.resize(connection_ids.size());
    queued.assign(ends.size(), 0);
    const std::size_t open_count = intake_gate.send_to_open(
        connection_ids.data(), connection_ids.size(), open_ids.data(), [&](const std::int32_t* ids, std::size_t count) {
            std::size_t start = 0;
            for (std::size_t k = 0; k < ends.size(); ++k) {
                queued[k] = send_to_open_ids(bytes.data() + start, static_cast<int>(ends[k] - start), ids, count);
                start = ends[k];
            }
        });
    std::size_t start = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
        for (std::size_t i = static_cast<std::size_t>(queued[k]); i < open_count; ++i)
            log_error("Failed to send message");
        count_handed(ends[k] - start, queued[k]);
        start = ends[k];
    }
}

// False, with the error line, when the message cannot travel as one DM.
bool fits_one_dm(std::int32_t length, std::int32_t connection_id, bool to_all) {
    if (length <= MAX_DM_TOKENS) return true;
    if (to_all) {
        log_error("Message too long to broadcast - %d tokens", static_cast<int>(length));
    } else {
        log_error("Message too long to send - %d tokens to connection id %d", static_cast<int>(length),
                  static_cast<int>(connection_id));
    }
    return false;
}

}  // namespace

std::vector<std::uint8_t> build_dm(const TokenSeq& message) {
    std::vector<std::uint8_t> buffer;
    build_dm_into(buffer, message);
    return buffer;
}

std::uint64_t handed_bytes() { return bytes_handed.load(std::memory_order_relaxed); }

std::uint64_t game_handed_bytes() { return game_bytes_handed.load(std::memory_order_relaxed); }

int GameSends::depth_ = 0;
std::int64_t GameSends::started_us_ = 0;

namespace {
std::int64_t game_us = 0;
}  // namespace

GameSends::GameSends() {
    if (depth_++ == 0) started_us_ = processor_microseconds();
}

GameSends::~GameSends() {
    if (--depth_ == 0) game_us += processor_microseconds() - started_us_;
}

std::int64_t game_processor_microseconds() { return game_us; }

int HeldSends::holding_ = 0;

HeldSends::HeldSends() : held_(server_env().hold_sends != nullptr && server_env().release_sends != nullptr) {
    if (!held_) return;
    server_env().hold_sends();
    ++holding_;
}

HeldSends::~HeldSends() {
    if (!held_) return;
    --holding_;
    server_env().release_sends();
}

void HeldSends::send_now() {
    const ServerEnv& env = server_env();
    if (holding_ == 0 || env.hold_sends == nullptr || env.release_sends == nullptr) return;
    // Each release wakes the library's thread for what was sent since the last; the hold it ended is
    // taken again at once.
    env.release_sends();
    env.hold_sends();
}

void send_to_client(const TokenSeq& message, std::int32_t connection_id) {
    if (connection_id <= 0 || message.length() < 0) return;
    if (!fits_one_dm(message.length(), connection_id, false)) return;
    log_message(false, false, message, connection_id);
    // The library copies what it is handed: one buffer per thread serves every message.
    thread_local std::vector<std::uint8_t> buffer;
    build_dm_into(buffer, message);
    hand_to_library(buffer, connection_id);
}

namespace {

// The clients a broadcast goes to: every one introduced, with an id above 0, not left out.
void gather_recipients(std::vector<std::int32_t>& recipients, const std::set<std::int32_t>* left_out) {
    recipients.clear();
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && client.joined && (left_out == nullptr || left_out->count(id) == 0)) recipients.push_back(id);
    }
}

// The DMs of broadcasts, one after another in one array the thread keeps, and where each ends: each
// is built once for all its recipients.
struct BroadcastDms {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;
};

BroadcastDms& empty_broadcast_dms() {
    thread_local BroadcastDms dms;
    dms.bytes.clear();
    dms.ends.clear();
    return dms;
}

// Logs the n tokens (message, when the caller has them as one) and adds their DM, unless they cannot
// travel.
void add_broadcast_dm(BroadcastDms& dms, const Token* tokens, std::int32_t n, const TokenSeq* message) {
    if (n < 0) return;
    if (!fits_one_dm(n, 0, true)) return;
    if (message != nullptr) {
        log_message(false, true, *message, 0);
    } else if (server.settings.log_all_messages) {
        // The log reads a sequence: one is made only when the log is kept.
        thread_local TokenSeq logged;
        logged.set_tokens(tokens, n);
        log_message(false, true, logged, 0);
    }
    append_dm(dms.bytes, tokens, n);
    dms.ends.push_back(dms.bytes.size());
}

void hand_broadcast(const BroadcastDms& dms, const std::vector<std::int32_t>& recipients) {
    if (!recipients.empty() && !dms.ends.empty()) hand_to_library(dms.bytes, dms.ends, recipients);
}

// One message to every client introduced but those left out (none when null).
void broadcast_leaving_out(const TokenSeq& message, const std::set<std::int32_t>* left_out) {
    thread_local std::vector<std::int32_t> recipients;
    gather_recipients(recipients, left_out);
    BroadcastDms& dms = empty_broadcast_dms();
    add_broadcast_dm(dms, message.data(), message.length(), &message);
    hand_broadcast(dms, recipients);
}

}  // namespace

void broadcast(const TokenSeq& message) { broadcast_leaving_out(message, nullptr); }

void broadcast(const TokenSeq& message, const std::set<std::int32_t>& left_out) {
    broadcast_leaving_out(message, &left_out);
}

void broadcast_each(const std::vector<Token>& tokens, const std::vector<std::uint32_t>& ends) {
    // Sending changes no client's record: the recipients stay the same from message to message.
    thread_local std::vector<std::int32_t> recipients;
    gather_recipients(recipients, nullptr);
    BroadcastDms& dms = empty_broadcast_dms();
    std::uint32_t start = 0;
    for (const std::uint32_t end : ends) {
        add_broadcast_dm(dms, tokens.data() + start, static_cast<std::int32_t>(end - start), nullptr);
        start = end;
    }
    hand_broadcast(dms, recipients);
}

void reply(Token token, const TokenSeq& message, std::int32_t connection_id) {
    send_to_client(token & message, connection_id);
}

void send_prn(const void* body, std::int32_t byte_count, std::int32_t /*error_position*/, std::int32_t connection_id) {
    if (byte_count < 0) return;
    const std::int32_t reply_body = byte_count + 6;
    if (reply_body > MAX_DM_BODY_BYTES) {
        log_error("PRN reply too long to send - %d bytes to connection id %d", static_cast<int>(reply_body),
                  static_cast<int>(connection_id));
        return;
    }
    std::vector<std::uint8_t> buffer = dm_with_body(reply_body);
    const std::uint16_t head[2] = {PRN.value, OPEN_BRACKET.value};
    const std::uint16_t tail = CLOSE_BRACKET.value;
    std::memcpy(&buffer[4], head, sizeof head);
    if (byte_count > 0) std::memcpy(&buffer[8], body, static_cast<std::size_t>(byte_count));
    std::memcpy(&buffer[8 + static_cast<std::size_t>(byte_count)], &tail, sizeof tail);
    hand_to_library(buffer, connection_id);
}

void send_huh(const TokenSeq& message, std::int32_t position, std::int32_t connection_id) {
    const std::int32_t n = message.length();
    if (n < 0) return;
    if (position < 0) position = 0;
    if (position > n) position = n;
    std::vector<Token> marked(static_cast<std::size_t>(n) + 1);
    for (std::int32_t i = 0; i < position; ++i) marked[static_cast<std::size_t>(i)] = message[i];
    marked[static_cast<std::size_t>(position)] = ERR;
    for (std::int32_t i = position; i < n; ++i) marked[static_cast<std::size_t>(i) + 1] = message[i];
    TokenSeq content;
    content.set_tokens(marked.data(), n + 1);
    send_to_client(HUH & content, connection_id);
}

}  // namespace arbitrix
