// The channel over zrplink's client mode: host-order representation, callback notification. The
// library serves one client connection per process, so at most one ZrpChannel exists at a time.
#ifndef ARBITRIX_TESTS_CLIENT_ZRP_CHANNEL_H
#define ARBITRIX_TESTS_CLIENT_ZRP_CHANNEL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "bot_runner.h"

namespace arbitrix::bot {

class ZrpChannel : public Channel {
public:
    // Starts the library in client mode, sets the address (a dotted IPv4 address, else a host name)
    // and asks for the connection; the outcome arrives as the library's CONNECTED report. Null, with
    // error set, when the library will not start, another channel is open or the address is unknown.
    static std::unique_ptr<ZrpChannel> open(const std::string& host, std::uint16_t port, std::string& error);
    ~ZrpChannel() override;  // stops the library

    bool send(const Bytes& message) override;
    Receive receive(Bytes& message, int timeout_ms) override;

private:
    ZrpChannel() = default;
    static void deliver(void* message, int length, int conn_id, std::uint32_t context);

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Bytes> inbox_;
};

}  // namespace arbitrix::bot

#endif
