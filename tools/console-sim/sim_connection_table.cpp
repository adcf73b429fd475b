#include "sim_connection_table.hpp"

#include <algorithm>

namespace quarn::tools {

SimConnectionTable::SimConnectionTable(std::size_t capacity)
    : capacity_(std::max<std::size_t>(1, capacity)) {}

SimConnectionTable::Slot::~Slot() {
    table_.release(key_);
}

bool SimConnectionTable::Slot::setIdle(bool idle) {
    return table_.setIdle(key_, idle);
}

std::unique_ptr<SimConnectionTable::Slot> SimConnectionTable::admit(std::function<void()> close) {
    std::function<void()> evicted;
    std::unique_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() - closing_ >= capacity_) {
            auto oldest = entries_.end();
            for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
                if (entry->second.idle && !entry->second.closing &&
                    (oldest == entries_.end() || entry->second.idleSince < oldest->second.idleSince)) {
                    oldest = entry;
                }
            }
            if (oldest == entries_.end()) {
                return nullptr;
            }
            oldest->second.closing = true;
            ++closing_;
            evicted = oldest->second.close;
        }
        const auto key = nextKey_++;
        entries_.emplace(key, Entry{std::move(close), true, false, ++tick_});
        slot = std::make_unique<Slot>(Slot::Key(), *this, key);
    }
    if (evicted) {
        evicted();
    }
    return slot;
}

std::size_t SimConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void SimConnectionTable::release(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return;
    }
    if (found->second.closing) {
        --closing_;
    }
    entries_.erase(found);
}

bool SimConnectionTable::setIdle(std::uint64_t key, bool idle) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.closing) {
        return false;
    }
    if (found->second.idle != idle) {
        found->second.idle = idle;
        if (idle) {
            found->second.idleSince = ++tick_;
        }
    }
    return true;
}

}  // namespace quarn::tools
