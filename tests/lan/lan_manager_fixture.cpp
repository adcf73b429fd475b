/*
 * Drives a LAN transport manager from the test's thread while its coroutines run on a pool and
 * time is virtual. A test puts credentials, connections and rows in place, then starts a member
 * through run(), which turns the clock's loop until the coroutine has ended and the loop is idle.
 * What the manager did is read back from the log, the status rows and the list of recovered
 * consoles. Credentials and that list are shared with callbacks given to the service and the
 * manager, so one mutex guards both.
 */
#include "lan/lan_manager_fixture.hpp"

#include "runtime/task.hpp"
#include "support/test_files.hpp"

namespace quarn::testing {

LanManagerTest::LanManagerTest() {
    common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::info, false);
    service_->lanCredentialProvider =
        [this](const std::string& consoleId) -> std::optional<common::LANUserToken> {
        std::lock_guard lock(mutex_);
        const auto found = credentials_.find(consoleId);
        return found != credentials_.end() ? std::optional(found->second) : std::nullopt;
    };
    // The gate reads the virtual clock, so a test can end a 15 min cooldown by advancing it.
    common::LanCredentialGate gate([timers = clock_.timers().ref()] { return timers.now(); });
    manager_ = std::make_shared<LanTransportManager>(
        service_, std::move(gate),
        [this](const std::string& consoleId) {
            std::lock_guard lock(mutex_);
            recovered_.push_back(consoleId);
        },
        LanTransportManager::Services{clock_.pool().makeStrand(), clock_.loop(), clock_.timers(), monitor_,
                                      lookup_, status_});
}

LanManagerTest::~LanManagerTest() {
    // The callbacks hold this object, whose mutex, credentials and recovered list are destroyed
    // before the manager and the service. Stopping the pool first keeps its work from reaching
    // them, and the log outlives that work.
    clock_.pool().shutdown();
    common::QuarnLog::shutdown();
}

void LanManagerTest::setCredential(const std::string& consoleId,
                                   std::optional<common::LANUserToken> credential) {
    std::lock_guard lock(mutex_);
    if (credential) {
        credentials_[consoleId] = *credential;
    } else {
        credentials_.erase(consoleId);
    }
}

void LanManagerTest::connect(const std::string& consoleId) {
    run(service_->connect(consoleId, "token-" + consoleId));
    // Calls made while connecting are dropped, so a test counts from zero.
    service_->clearCalls();
}

void LanManagerTest::showRows(const std::vector<std::string>& consoleIds) {
    std::vector<LanTransportStatus::Row> rows;
    for (const auto& consoleId : consoleIds) {
        rows.push_back(LanTransportStatus::Row{consoleId, "Console " + consoleId, "—", State::wanWebRTC});
    }
    status_.setRows(std::move(rows));
}

void LanManagerTest::run(asio::awaitable<void> operation) {
    bool done = false;
    const auto wrapper = [](asio::awaitable<void> body, bool* finished) -> asio::awaitable<void> {
        co_await std::move(body);
        *finished = true;
    };
    // The flag is set only after the body returns, so a body that throws leaves it false.
    runtime::spawn(clock_.pool().executor(), wrapper(std::move(operation), &done));
    ASSERT_TRUE(clock_.runUntil([&] { return done; }));
    clock_.runUntilIdle();
}

void LanManagerTest::setTargets(std::vector<Target> targets) {
    run(manager_->setTargets(std::move(targets)));
    settle();
}

std::optional<std::string> LanManagerTest::dialURL(const std::string& consoleId,
                                                   std::vector<std::string> candidates) {
    std::optional<std::string> answer;
    const auto ask = [](std::shared_ptr<LanTransportManager> manager, std::string id,
                        std::vector<std::string> urls,
                        std::optional<std::string>* out) -> asio::awaitable<void> {
        *out = co_await manager->dialURL(std::move(id), std::move(urls));
    };
    run(ask(manager_, consoleId, std::move(candidates), &answer));
    return answer;
}

void LanManagerTest::settle() {
    // A 401 for a console that is not on LAN does nothing but pass through the strand.
    for (int trip = 0; trip < 3; ++trip) {
        run(manager_->handleUnauthorized("no-such-console"));
    }
}

void LanManagerTest::waitFor(const std::function<bool()>& until) {
    ASSERT_TRUE(clock_.runUntil(until));
    clock_.runUntilIdle();
}

std::vector<std::string> LanManagerTest::lanLines() {
    common::QuarnLog::flush();
    std::vector<std::string> lines;
    for (const auto& line : logLinesWithoutTimestamps(xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log")) {
        if (const auto at = line.find("[LAN] "); at != std::string::npos) {
            lines.push_back(line.substr(at));
        }
    }
    return lines;
}

std::vector<std::string> LanManagerTest::newLanLines() {
    auto lines = lanLines();
    // With 3 lines seen and 5 in the log, the last two are returned and linesSeen_ becomes 5. The
    // min keeps the start inside the list, so a shorter log gives an empty result.
    std::vector<std::string> fresh(
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(linesSeen_, lines.size())), lines.end());
    linesSeen_ = lines.size();
    return fresh;
}

std::optional<LanTransportStatus::Row> LanManagerTest::row(const std::string& consoleId) {
    // Rows change on the main loop, so pending updates are run before the row is read.
    clock_.runUntilIdle();
    const auto index = status_.rowIndex(consoleId);
    return index ? std::optional(status_.rows()[*index]) : std::nullopt;
}

std::vector<std::string> LanManagerTest::recovered() {
    clock_.runUntilIdle();
    std::lock_guard lock(mutex_);
    return recovered_;
}

}  // namespace quarn::testing
