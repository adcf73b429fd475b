/*
 * Gives tests bounded waits and a connected pair of XPC ends. waitUntil() polls a condition, while
 * EventCounter blocks until record() wakes it. XPCLink starts a listener, dials it, and uses
 * waitUntil() to collect the server end that the accept handler passes over.
 */
#include "support/xpc_test_support.hpp"

#include <thread>
#include <utility>

namespace quarn::testing {

namespace {
// Only a guard against a hang: the waits end as soon as the event comes, within milliseconds, but a loaded
// machine running the sanitised build may take longer.
constexpr auto kEventWait = std::chrono::seconds(5);
}  // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and one that already holds returns without sleeping.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void EventCounter::record() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
}

std::size_t EventCounter::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool EventCounter::waitFor(std::size_t n) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before blocking, so earlier events count: after three records,
    // waitFor(2) returns true at once. It returns false if the count is still short when
    // kEventWait ends.
    return changed_.wait_for(lock, kEventWait, [&] { return count_ >= n; });
}

XPCLink::XPCLink(runtime::Pool& pool, const std::filesystem::path& socketPath, XPCEndSetup serverSide,
                 XPCEndSetup clientSide, platform::xpc::XPCConnectionOptions clientOptions) {
    using platform::xpc::XPCConnection;
    listener = std::make_unique<platform::xpc::XPCListener>(pool, socketPath);
    // Shared with the handler, so the mutex and slot stay valid for as long as either the handler
    // or this constructor holds them.
    auto accepted = std::make_shared<std::pair<std::mutex, std::shared_ptr<XPCConnection>>>();
    listener->setNewConnectionHandler(
        [accepted, serverSide](const std::shared_ptr<XPCConnection>& connection) {
            connection->setExportedInterface(serverSide.exportedInterface);
            connection->setExportedObject(serverSide.exportedObject);
            connection->setRemoteObjectInterface(serverSide.remoteInterface);
            connection->resume();
            // Stored last, so the constructor cannot see the connection before it is configured
            // and resumed.
            std::lock_guard lock(accepted->first);
            accepted->second = connection;
            return true;
        });
    listener->resume();

    client = XPCConnection::dial(pool, socketPath, std::move(clientOptions));
    client->setExportedInterface(clientSide.exportedInterface);
    client->setExportedObject(clientSide.exportedObject);
    client->setRemoteObjectInterface(clientSide.remoteInterface);
    client->resume();

    waitUntil([&] {
        // Locked afresh for each poll and released in between, which lets the handler take the
        // mutex to store the connection.
        std::lock_guard lock(accepted->first);
        return accepted->second != nullptr;
    });
    std::lock_guard lock(accepted->first);
    server = accepted->second;
    // Later connections to the same listener are the test's own business.
    listener->setNewConnectionHandler(nullptr);
}

}  // namespace quarn::testing
