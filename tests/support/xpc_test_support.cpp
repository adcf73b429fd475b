#include "support/xpc_test_support.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "runtime/diagnostics.hpp"

namespace quarn::testing {

namespace {
// Only a guard against a hang: the waits end as soon as the event comes, within milliseconds, but a loaded
// machine running the sanitised build may take longer.
constexpr auto kEventWait = std::chrono::seconds(5);
}  // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
    return changed_.wait_for(lock, kEventWait, [&] { return count_ >= n; });
}

namespace {

bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace

DiagnosticLines::DiagnosticLines() {
    runtime::setDiagnosticSink([state = state_](runtime::DiagnosticLevel, std::string_view text) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(text);
        state->changed.notify_all();
    });
}

DiagnosticLines::~DiagnosticLines() {
    runtime::setDiagnosticSink({});
}

std::vector<std::string> DiagnosticLines::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool DiagnosticLines::has(const std::string& text) const {
    std::lock_guard lock(state_->mutex);
    return anyContains(state_->lines, text);
}

bool DiagnosticLines::waitFor(const std::string& text) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kEventWait, [&] { return anyContains(state_->lines, text); });
}

XPCLink::XPCLink(runtime::Pool& pool, const std::filesystem::path& socketPath, XPCEndSetup serverSide,
                 XPCEndSetup clientSide, platform::xpc::XPCConnectionOptions clientOptions) {
    using platform::xpc::XPCConnection;
    listener = std::make_unique<platform::xpc::XPCListener>(pool, socketPath);
    auto accepted = std::make_shared<std::pair<std::mutex, std::shared_ptr<XPCConnection>>>();
    listener->setNewConnectionHandler(
        [accepted, serverSide](const std::shared_ptr<XPCConnection>& connection) {
            connection->setExportedInterface(serverSide.exportedInterface);
            connection->setExportedObject(serverSide.exportedObject);
            connection->setRemoteObjectInterface(serverSide.remoteInterface);
            connection->resume();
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
        std::lock_guard lock(accepted->first);
        return accepted->second != nullptr;
    });
    std::lock_guard lock(accepted->first);
    server = accepted->second;
    // Later connections to the same listener are the test's own business.
    listener->setNewConnectionHandler(nullptr);
}

}  // namespace quarn::testing
