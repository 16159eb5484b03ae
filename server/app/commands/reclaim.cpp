// IAM ( power ) ( passcode ): a new connection takes back a power whose player departed during the
// game. The new connection takes over the departed record (name, version and all), the others are told
// NOT ( CCD ( power ) ), and the deadline runs on once no departed power owes orders.
#include "reclaim.h"

#include <string>

#include "commands.h"
#include "deadlines.h"
#include "logs.h"
#include "outgoing.h"
#include "server_state.h"
#include "status_view.h"

namespace arbitrix {

std::int32_t iam_wait_seconds(std::int32_t wrong_passcodes) {
    const std::int32_t doublings = wrong_passcodes - IAM_FREE_WRONG_PASSCODES - 1;
    if (doublings < 0) return 0;
    std::int32_t wait = IAM_FIRST_WAIT_SECONDS;
    for (std::int32_t i = 0; i < doublings && wait < IAM_LONGEST_WAIT_SECONDS; ++i) wait *= 2;
    return wait < IAM_LONGEST_WAIT_SECONDS ? wait : IAM_LONGEST_WAIT_SECONDS;
}

namespace {

void log_refusal(Token power_token, const PasscodeGuesses& guesses, std::time_t now, std::int32_t connection_id) {
    std::string name = TokenSeq(power_token).to_text();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    log_error("IAM refused: %s waits %d s after %d wrong passcodes - id %d", name.c_str(),
              static_cast<int>(guesses.locked_until - now), static_cast<int>(guesses.wrong_passcodes),
              static_cast<int>(connection_id));
}

void count_wrong_passcode(PasscodeGuesses& guesses) {
    ++guesses.wrong_passcodes;
    const std::int32_t wait = iam_wait_seconds(guesses.wrong_passcodes);
    if (wait > 0) guesses.locked_until = server_now() + wait;
}

// The address the power's departed player last played it from; 0 when unknown.
std::uint32_t last_address(ServerState& state, const PowerRecord& power) {
    const auto departed = state.clients.find(power.connection_id);
    return departed == state.clients.end() ? 0 : departed->second.address;
}

}  // namespace

PasscodeCheck check_passcode(ServerState& state, PowerRecord& record_of_power, Token power_token, int passcode,
                             std::uint32_t address, std::int32_t connection_id) {
    // The wrong passcodes count against the address they came from and against the power for all
    // addresses together, so that many addresses guess no faster than one. The address its player last
    // played it from waits only for its own: its player is back at once whatever others guess (unless
    // it guesses itself).
    PasscodeGuesses& guesses = record_of_power.passcode_guesses.at(address);
    const std::time_t now = server_now();
    const bool own_address =
        address == last_address(state, record_of_power) && guesses.wrong_passcodes <= IAM_FREE_WRONG_PASSCODES;
    const PasscodeGuesses* lock = nullptr;
    if (now < guesses.locked_until) {
        lock = &guesses;
    } else if (!own_address && now < record_of_power.all_guesses.locked_until) {
        lock = &record_of_power.all_guesses;
    }
    if (lock != nullptr) {
        log_refusal(power_token, *lock, now, connection_id);
        return PasscodeCheck::waiting;
    }
    if (record_of_power.passcode != passcode) {
        count_wrong_passcode(guesses);
        count_wrong_passcode(record_of_power.all_guesses);
        return PasscodeCheck::wrong;
    }
    return PasscodeCheck::right;
}

void handle_iam(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    if (!state.game_running) {
        reply(REJ, message, connection_id);
        return;
    }
    const Token power_token = message.get_submessage(1).first_token();
    const int passcode = message.get_submessage(2).first_token().number();
    const auto power = state.powers.find(power_token);
    // A connection that plays already, or holds a power, cannot take over another one.
    const auto sender = state.clients.find(connection_id);
    const bool sender_plays =
        sender != state.clients.end() && (sender->second.player || sender->second.power != Token(0));
    if (power == state.powers.end() || power->second.connection_id >= 0 || sender_plays) {
        reply(REJ, message, connection_id);
        return;
    }
    PowerRecord& record_of_power = power->second;
    const std::uint32_t address = sender != state.clients.end() ? sender->second.address : 0;
    if (check_passcode(state, record_of_power, power_token, passcode, address, connection_id) != PasscodeCheck::right) {
        reply(REJ, message, connection_id);
        return;
    }
    record_of_power.all_guesses = PasscodeGuesses{};
    record_of_power.passcode_guesses.clear();
    const auto old = state.clients.find(power->second.connection_id);
    if (old == state.clients.end()) {
        // A departed power always has its departed record; without it there is nothing to take over.
        log_error("Couldn't find connection for connection id");
        reply(REJ, message, connection_id);
        return;
    }
    const std::int32_t old_id = old->first;

    // The connection shows from here on as the departed player whose record it takes over.
    state.view->client_removed(connection_id);
    // The record's player part is the departed player's; its connection part stays the connection's
    // own (its serial and address still tell it apart, its budgets and relays are its socket's).
    ClientRecord record;
    record.connection_part() =
        std::move(sender != state.clients.end() ? sender->second.connection_part() : old->second.connection_part());
    record.player_part() = std::move(old->second.player_part());
    record.departed = false;
    record.budget.reserved_slot = false;
    state.clients.insert_or_assign(connection_id, std::move(record));
    state.clients.erase(old_id);
    replace_time_notices(state, connection_id);
    power->second.connection_id = connection_id;
    state.view->client_renumbered(old_id, connection_id);

    reply(YES, message, connection_id);
    broadcast(NOT & (CCD & TokenSeq(power_token)));

    if (state.deadline_running && state.deadline_paused && !departed_power_owes_orders(state)) {
        resume_deadline(state);
    }
}

}  // namespace arbitrix
