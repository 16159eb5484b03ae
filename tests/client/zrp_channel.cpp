/*
 * Connects a test client through zrplink's client mode and turns the library's callback into a
 * blocking queue. open claims the process-wide open_channel slot with a compare-exchange before
 * starting the library, so a second open fails instead of restarting it, and the destructor stops
 * the library only when its channel holds that slot. deliver runs on the network thread, copies
 * each message into inbox_ under mutex_ and signals arrived_; receive waits on arrived_ and hands
 * out the oldest queued message, or times out.
 */
#include "zrp_channel.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "zrplink.h"

namespace arbitrix::bot {

namespace {

// The open channel, for the library's callback (which runs on the library's network thread).
std::atomic<ZrpChannel*> open_channel{nullptr};

constexpr std::uint32_t STOP_TIMEOUT_MS = 5000;

}  // namespace

std::unique_ptr<ZrpChannel> ZrpChannel::open(const std::string& host, std::uint16_t port, std::string& error) {
    std::unique_ptr<ZrpChannel> channel(new ZrpChannel());
    ZrpChannel* expected = nullptr;
    if (!open_channel.compare_exchange_strong(expected, channel.get())) {
        error = "another connection is open in this process";
        return nullptr;
    }
    ZRP_OPTIONS options;
    std::memset(&options, 0, sizeof options);
    options.client = 1;
    options.scheduling = 0;
    options.notification = ZRP_NOTIFICATION_CALLBACK;
    options.representation = ZRP_REPRESENTATION_HOST_ORDER;
    options.message_callback = &ZrpChannel::deliver;
    options.callback_context = 0;
    options.connection_log = 0;
    options.trace = 0;
    options.trace_file_name = "/dev/null";  // tracing stays off: nothing is written
    if (zrp_start(&options) != 1) {
        // The slot is released here so that the destructor, run when channel goes out of scope on
        // return, does not call zrp_stop for a library that never started.
        open_channel.store(nullptr);
        error = "the protocol library did not start";
        return nullptr;
    }
    // The text is tried as a dotted address first and then as a host name; it counts as unknown
    // only when both fail.
    if (zrp_convert_address(host.c_str(), ZRP_ADDRESS_FORMAT_DOTTED, port) != 1 &&
        zrp_convert_address(host.c_str(), ZRP_ADDRESS_FORMAT_HOSTNAME, port) != 1) {
        error = "unknown address " + host;
        return nullptr;  // the destructor stops the library
    }
    if (zrp_client_connect() != 1) {
        error = "the connect request could not be queued";
        return nullptr;
    }
    return channel;
}

ZrpChannel::~ZrpChannel() {
    if (open_channel.load() == this) {
        zrp_stop(STOP_TIMEOUT_MS);
        open_channel.store(nullptr);
    }
}

void ZrpChannel::deliver(void* message, int length, int /*conn_id*/, std::uint32_t /*context*/) {
    ZrpChannel* channel = open_channel.load();
    // Empty reports are dropped, and so are any that arrive while no channel holds the slot.
    if (channel == nullptr || message == nullptr || length <= 0) return;
    const auto* bytes = static_cast<const std::uint8_t*>(message);
    {
        std::lock_guard<std::mutex> lock(channel->mutex_);
        // The bytes are copied because the library frees message once the callback returns.
        channel->inbox_.emplace_back(bytes, bytes + length);
    }
    channel->arrived_.notify_one();
}

bool ZrpChannel::send(const Bytes& message) {
    // An empty message is refused without calling the library.
    if (message.empty()) return false;
    return zrp_client_send_message(message.data(), static_cast<int>(message.size())) == 1;
}

Channel::Receive ZrpChannel::receive(Bytes& message, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate returns at once when messages are already queued and ignores spurious wakeups;
    // a timeout of 0 only checks the queue.
    if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !inbox_.empty(); }))
        return Receive::Timeout;
    message = std::move(inbox_.front());
    inbox_.pop_front();
    return Receive::Message;
}

}  // namespace arbitrix::bot
