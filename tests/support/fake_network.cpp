/*
 * Answers path changes and name lookups from what the test supplied, keeping counts and asked
 * hosts under each object's own mutex.
 */
#include "support/fake_network.hpp"

#include <utility>

namespace quarn::testing {

void FakePathMonitor::start(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    ++starts_;
}

bool FakePathMonitor::deliver(const platform::NetworkPath& path) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler) {
        return false;
    }
    // The lock is released by now, so the handler may call start() or startCount() on this
    // monitor; std::mutex cannot be locked twice by one thread.
    handler(path);
    return true;
}

int FakePathMonitor::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

void ScriptedNameLookup::answer(const std::string& host, platform::IPv4LookupResult result) {
    std::lock_guard lock(mutex_);
    answers_[host] = std::move(result);
}

std::vector<std::string> ScriptedNameLookup::hostsAsked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

asio::awaitable<platform::IPv4LookupResult> ScriptedNameLookup::firstIPv4Address(std::string host) {
    platform::IPv4LookupResult result{std::nullopt, "no such host"};
    {
        std::lock_guard lock(mutex_);
        // Recorded before the table is read, so failed lookups count as asked too.
        asked_.push_back(host);
        if (const auto found = answers_.find(host); found != answers_.end()) {
            result = found->second;
        }
    }
    co_return result;
}

}  // namespace quarn::testing
