/*
 * Gives tests control over a connection manager's surroundings: when an instance nonce is
 * announced or its read stalls, and when virtual time moves. The manager owns the fake watcher and
 * the fixture keeps a raw pointer to it, so that pointer is valid only while the manager lives.
 * Nonces written by publishNonce reach a dial through the shared defaults, under the key that
 * publishedNonce reads. The waiting helpers poll through clock_.runUntil while dials proceed on
 * pool threads, and the log helpers reread the log file on each call.
 */
#include "fileprovider/connection_manager_fixture.hpp"

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>

#include "common/log/quarn_log.hpp"
#include "common/sync/fpe_instance_watcher.hpp"
#include "platform/foundation/shared_defaults.hpp"
#include "runtime/main_executor.hpp"
#include "support/test_files.hpp"

namespace quarn::testing {

using namespace std::chrono_literals;

// ----- FakeInstanceWatcher

FakeInstanceWatcher::FakeInstanceWatcher(const platform::Environment& environment)
    : defaults_(std::make_shared<const common::SharedContainerDefaults>(environment)) {}

std::optional<std::string> FakeInstanceWatcher::publishedNonce(const std::string& domainId) const {
    // Read before any hold begins, so a held read returns the value from before the hold even if
    // the test publishes another one meanwhile.
    auto nonce = defaults_->string(common::FPEInstanceWatcher::key(domainId));
    std::unique_lock lock(mutex_);
    // Taking the armed state uses it up: a second read arriving during the hold sees holding and
    // passes straight through.
    if (readHold_ == ReadHold::armed) {
        readHold_ = ReadHold::holding;
        // Waiting gives up the mutex, which lets isReadHeld() and releaseRead() in. After a
        // timeout the state returns to none, so a late release does nothing.
        readChanged_.wait_for(lock, 2s, [&] { return readHold_ == ReadHold::released; });
        readHold_ = ReadHold::none;
    }
    return nonce;
}

void FakeInstanceWatcher::holdNextRead() {
    std::lock_guard lock(mutex_);
    readHold_ = ReadHold::armed;
}

bool FakeInstanceWatcher::isReadHeld() const {
    std::lock_guard lock(mutex_);
    return readHold_ == ReadHold::holding;
}

void FakeInstanceWatcher::releaseRead() {
    std::lock_guard lock(mutex_);
    // A release while the hold is merely armed is ignored and the next read still stalls, so a
    // test should see isReadHeld() return true first.
    if (readHold_ == ReadHold::holding) {
        readHold_ = ReadHold::released;
        readChanged_.notify_all();
    }
}

void FakeInstanceWatcher::watch(const std::string& domainId, AnnounceHandler onAnnounce) {
    std::lock_guard lock(mutex_);
    handlers_[domainId] = std::move(onAnnounce);
}

void FakeInstanceWatcher::unwatch(const std::string& domainId) {
    std::lock_guard lock(mutex_);
    handlers_.erase(domainId);
}

void FakeInstanceWatcher::unwatchAll() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
}

bool FakeInstanceWatcher::announce(const std::string& domainId, const std::string& nonce) {
    AnnounceHandler handler;
    {
        std::lock_guard lock(mutex_);
        const auto entry = handlers_.find(domainId);
        if (entry == handlers_.end()) {
            return false;
        }
        // Copied so that the callback runs without the mutex; a handler that calls watch() or
        // unwatch() would otherwise deadlock. An unwatch() after this copy no longer stops the
        // call.
        handler = entry->second;
    }
    handler(nonce);
    return true;
}

std::set<std::string> FakeInstanceWatcher::watched() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (const auto& [id, handler] : handlers_) {
        ids.insert(id);
    }
    return ids;
}

// ----- ConnectionManagerTest

ConnectionManagerTest::ConnectionManagerTest()
    : extensions_(std::make_shared<FakeExtensionServices>(environment_.pool)),
      syncLog_(std::make_shared<common::SyncLogManager>(environment_)) {
    common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::debug, false);
    auto watcher = std::make_unique<FakeInstanceWatcher>(environment_);
    // Taken before the move below, which leaves the unique_ptr empty.
    watcher_ = watcher.get();
    manager_ = FileProviderConnectionManager::create(
        service_, environment_,
        FileProviderConnectionManager::Dependencies{extensions_, syncLog_, std::move(watcher)});
}

ConnectionManagerTest::~ConnectionManagerTest() {
    // Watches the manager without keeping it alive: once the fixture drops its own reference and
    // the extensions exit, the pointer expires when the last dial lets go.
    const std::weak_ptr<FileProviderConnectionManager> weakManager = manager_;
    manager_.reset();
    extensions_->exitAll();
    // A dial still under way holds the manager until it ends; none should be left.
    EXPECT_TRUE(clock_.runUntil([&] { return weakManager.expired(); }, 2000ms)) << "a dial outlived the test";
    // Comes after the wait, as dials that are still ending may write to the log.
    common::QuarnLog::shutdown();
}

void ConnectionManagerTest::publishNonce(const std::string& domainId,
                                         const std::optional<std::string>& nonce) {
    platform::SharedDefaults defaults(environment_.folders, environment_.settings.extensionAppGroup);
    const auto key = common::FPEInstanceWatcher::key(domainId);
    if (nonce) {
        ASSERT_TRUE(defaults.setValue(key, *nonce));
    } else {
        ASSERT_TRUE(defaults.removeValue(key));
    }
}

runtime::Task<void> ConnectionManagerTest::startDial(const Domain& domain) {
    return runtime::spawn(clock_.mainExecutor(), manager_->connectToDomain(domain));
}

bool ConnectionManagerTest::finished(const runtime::TaskHandle& task) {
    return clock_.runUntil([&] { return task.isFinished(); });
}

bool ConnectionManagerTest::connect(const Domain& domain) {
    manager_->addManagedDomain(domain);
    // A failed dial finishes too, so the end of the task alone does not count as success.
    return finished(startDial(domain)) && isConnected(domain.identifier);
}

bool ConnectionManagerTest::isConnected(const std::string& domainId) const {
    return manager_->domainState(domainId).connection.has_value();
}

bool ConnectionManagerTest::waitUntilConnected(const std::string& domainId,
                                               std::optional<platform::xpc::XPCConnectionId> previous) {
    return clock_.runUntil([&] {
        const auto state = manager_->domainState(domainId);
        // With no previous id, the comparison is against an empty optional and holds for any
        // connection.
        return state.connection && state.connection != previous && !state.connecting;
    });
}

bool ConnectionManagerTest::waitUntilIdle(const std::string& domainId) {
    return clock_.runUntil([&] {
        const auto state = manager_->domainState(domainId);
        return !state.connection && !state.connecting;
    });
}

bool ConnectionManagerTest::waitForLookups(const std::string& domainId, std::size_t count) {
    // The wait stops at `count` or more, and the second check rejects an overshoot: waiting for 1
    // when 2 lookups were made gives false.
    return clock_.runUntil([&] { return extensions_->lookups(domainId) >= count; }) &&
           extensions_->lookups(domainId) == count;
}

bool ConnectionManagerTest::advanceWhenDue(runtime::Duration delay) {
    // Fixed before the wait, so the dial's thread may arm its timer a little later in real time
    // and still match. The match is exact: for a delay of 500 ms, an earliest timer at 200 ms
    // gives false and time is not moved.
    const auto due = clock_.timers().now() + delay;
    if (!clock_.runUntil([&] { return clock_.timers().nextDeadline() == due; })) {
        return false;
    }
    clock_.advance(delay);
    return true;
}

void ConnectionManagerTest::advanceAndSettle(runtime::Duration delay) {
    clock_.advance(delay);
    // The predicate never holds, so this runs for the full 50 ms of real time; the result carries
    // no information.
    clock_.runUntil([] { return false; }, 50ms);
}

std::vector<std::string> ConnectionManagerTest::logLines() const {
    common::QuarnLog::flush();
    return testing::logLinesWithoutTimestamps(xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log");
}

std::vector<std::string> ConnectionManagerTest::linesWith(const std::string& text) const {
    std::vector<std::string> matching;
    for (auto& line : logLines()) {
        if (line.find(text) != std::string::npos) {
            matching.push_back(std::move(line));
        }
    }
    return matching;
}

bool ConnectionManagerTest::waitForLine(const std::string& text, std::size_t times) {
    // Real time, because virtual time does not move here and could never reach a deadline.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (count(text) < times) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        clock_.runUntil([] { return false; }, 5ms);
    }
    // Exact as well: one line too many fails just as a missing one does.
    return count(text) == times;
}

}  // namespace quarn::testing
