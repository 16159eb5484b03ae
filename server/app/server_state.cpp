#include "server_state.h"

#include <new>

namespace arbitrix {

ServerSettings settings;
ServerState server;
MessageQueue message_queue;

bool MessageQueue::push(QueuedMessage&& record) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
        return true;
    } catch (...) {
        return false;
    }
}

bool MessageQueue::pop(QueuedMessage& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.empty()) return false;
    record = std::move(records_.front());
    records_.pop_front();
    return true;
}

std::size_t MessageQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

void MessageQueue::clear() {
    std::deque<QueuedMessage> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(records_);
    }
}

std::time_t server_now() { return server.clock != nullptr ? server.clock() : std::time(nullptr); }

void reset_server_state() {
    settings = ServerSettings{};
    server = ServerState{};
    message_queue.clear();
}

}  // namespace arbitrix
