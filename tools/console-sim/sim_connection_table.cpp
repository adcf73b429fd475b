/*
 * Tracks held connections in a map under one mutex and picks which to close when room is needed.
 * admit() adds an entry and hands out a slot, enter() on that slot records what the connection is
 * doing, and the slot's destructor removes the entry. A connection told to close is only marked:
 * it stays in the map until its slot goes. The counters of closing entries and channels must
 * change together with the entries they count.
 */
#include "sim_connection_table.hpp"

#include <algorithm>
#include <vector>

namespace quarn::tools {

// A capacity of 0 is raised to 1, so that a connection can be admitted at all.
SimConnectionTable::SimConnectionTable(std::size_t capacity)
    : capacity_(std::max<std::size_t>(1, capacity)) {}

SimConnectionTable::Slot::~Slot() {
    table_.release(key_);
}

bool SimConnectionTable::Slot::enter(SimConnectionActivity activity) {
    return table_.enter(key_, activity);
}

bool SimConnectionTable::isIdle(SimConnectionActivity activity) {
    return activity == SimConnectionActivity::starting || activity == SimConnectionActivity::waiting ||
           activity == SimConnectionActivity::reading;
}

std::unique_ptr<SimConnectionTable::Slot> SimConnectionTable::admit(std::function<void()> close) {
    std::function<void()> evicted;
    std::unique_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        ++admitted_;
        // Closing entries do not count as taking a place. With capacity 2 and two idle
        // connections, a third marks the older one: three entries, one closing, two places taken.
        if (entries_.size() - closing_ >= capacity_) {
            auto oldest = entries_.end();
            for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
                if (isIdle(entry->second.activity) && !entry->second.closing &&
                    (oldest == entries_.end() || entry->second.idleSince < oldest->second.idleSince)) {
                    oldest = entry;
                }
            }
            if (oldest == entries_.end()) {
                return nullptr;
            }
            oldest->second.closing = true;
            ++closing_;
            // Copied, since the entry may be released once the lock is gone.
            evicted = oldest->second.close;
        }
        const auto key = nextKey_++;
        entries_.emplace(key, Entry{std::move(close), SimConnectionActivity::starting, false, ++tick_});
        peak_ = std::max(peak_, requestConnections());
        slot = std::make_unique<Slot>(Slot::Key(), *this, key);
    }
    // Called after the lock is released: a close that destroyed a slot on this thread would
    // otherwise lock the mutex twice.
    if (evicted) {
        evicted();
    }
    return slot;
}

std::size_t SimConnectionTable::closeWaiting() {
    std::vector<std::function<void()>> told;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, entry] : entries_) {
            if (entry.activity == SimConnectionActivity::waiting && !entry.closing) {
                // Marking under the lock makes a later enter() fail, so a connection whose next
                // request arrives now does not start serving it.
                entry.closing = true;
                ++closing_;
                told.push_back(entry.close);
            }
        }
    }
    for (const auto& close : told) {
        close();
    }
    return told.size();
}

std::size_t SimConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t SimConnectionTable::admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
}

std::size_t SimConnectionTable::peakRequestConnections() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void SimConnectionTable::resetPeak() {
    std::lock_guard lock(mutex_);
    peak_ = requestConnections();
}

std::size_t SimConnectionTable::requestConnections() const {
    return entries_.size() - channels_;
}

void SimConnectionTable::release(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return;
    }
    // Takes back what this entry added to the counters, so the subtractions in admit() and
    // requestConnections() cannot go below zero.
    if (found->second.closing) {
        --closing_;
    }
    if (found->second.activity == SimConnectionActivity::eventChannel) {
        --channels_;
    }
    entries_.erase(found);
}

bool SimConnectionTable::enter(std::uint64_t key, SimConnectionActivity activity) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.closing) {
        return false;
    }
    auto& entry = found->second;
    // Leaving a channel as it is keeps it counted once in channels_.
    if (entry.activity == SimConnectionActivity::eventChannel || entry.activity == activity) {
        return true;
    }
    if (activity == SimConnectionActivity::eventChannel) {
        ++channels_;
    } else if (isIdle(activity) && !isIdle(entry.activity)) {
        // The tick is a counter, not a time. It moves only from busy to idle: going from waiting
        // to reading keeps the old value, so sending part of a header does not make a connection
        // look newly idle.
        entry.idleSince = ++tick_;
    }
    entry.activity = activity;
    return true;
}

}  // namespace quarn::tools
