/*
 * Supplies the bridge tests with reply recorders and with control over time. Each recordInto
 * overload builds a reply block that counts its calls and stores what it got in a result owned by
 * the test. The fixture creates the bridge on its own request executor and the virtual clock's
 * main loop. settle() drains both by turns on the test thread, and advance() moves the clock from
 * one timer to the next with a settle() after each.
 */
#include "fileprovider/xpc_bridge_fixture.hpp"

#include <fstream>
#include <regex>

#include "common/log/quarn_log.hpp"
#include "runtime/timer_binding.hpp"
#include "support/test_files.hpp"

namespace quarn::testing {

void FakeBridgeHost::broadcastProgress(const std::string& operationId, std::uint64_t current,
                                       std::uint64_t total) {
    std::lock_guard lock(mutex_);
    progress_.push_back(Progress{operationId, current, total});
}

std::vector<FakeBridgeHost::Progress> FakeBridgeHost::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

common::SDKHTTPResponse JsonResult::response() const {
    if (!json) {
        ADD_FAILURE() << "the reply carries no JSON";
        return {};
    }
    return common::SDKHTTPResponse::decodeJSON(*json);
}

// The block refers to the result, which must therefore stay alive and in place until the last
// call. Calls add up, while the stored values are those of the latest call.
common::SDKServiceProtocol::ErrorReply recordInto(ErrorResult& result) {
    return [&result](std::optional<platform::xpc::XPCError> error) {
        ++result.calls;
        result.error = std::move(error);
    };
}

common::SDKServiceProtocol::JsonReply recordInto(JsonResult& result) {
    return
        [&result](std::optional<platform::xpc::XPCBytes> json, std::optional<platform::xpc::XPCError> error) {
            ++result.calls;
            result.json = std::move(json);
            result.error = std::move(error);
        };
}

common::SDKServiceProtocol::ContentReply recordInto(ContentResult& result) {
    return
        [&result](std::optional<platform::xpc::XPCBytes> json, std::optional<platform::xpc::XPCBytes> content,
                  std::optional<platform::xpc::XPCError> error) {
            ++result.calls;
            result.json = std::move(json);
            result.content = std::move(content);
            result.error = std::move(error);
        };
}

XPCBridgeTest::XPCBridgeTest() {
    // Comes before the bridge is created, so that waits on the request executor use virtual time
    // from the start.
    runtime::bindTimerService(requests_, clock_.timers());
    common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::debug, false);
    bridge_ = XPCBridge::create(service_, requests_.get_executor(), clock_.loop(), paths_);
    bridge_->setConnectionManager(host_);
}

XPCBridgeTest::~XPCBridgeTest() {
    common::QuarnLog::shutdown();
}

void XPCBridgeTest::settle() {
    // The limit turns tasks that keep waking one another into a test failure instead of a hang.
    for (int round = 0; round < 10000; ++round) {
        // An io_context that has run out of work is stopped, and poll() would then return 0 even
        // with new tasks queued.
        requests_.restart();
        // A request task may post to the main loop and the other way round, so only a round in
        // which neither ran anything counts as idle.
        const std::size_t ran = requests_.poll() + clock_.runUntilIdle();
        if (ran == 0) {
            return;
        }
    }
    ADD_FAILURE() << "the request tasks never settled";
}

void XPCBridgeTest::advance(runtime::Duration delta) {
    const auto target = clock_.timers().now() + delta;
    // Lets tasks that were just started set their timers from the present time, before the first
    // deadline is looked up.
    settle();
    // The deadline is read anew in each pass, so a timer set by work that just ran still fires in
    // this call, at its own time, if it is due by the target.
    while (const auto next = clock_.timers().nextDeadline()) {
        if (*next > target) {
            break;
        }
        clock_.timers().advanceTo(*next);
        settle();
    }
    clock_.timers().advanceTo(target);
    settle();
}

std::vector<std::string> XPCBridgeTest::logLines() {
    // Lines still waiting in the logger must reach the file before it is read.
    common::QuarnLog::flush();
    return testing::logLinesWithoutTimestamps(xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log");
}

std::vector<std::string> XPCBridgeTest::logLinesWith(const std::string& text) {
    std::vector<std::string> matching;
    for (auto& line : logLines()) {
        if (line.find(text) != std::string::npos) {
            matching.push_back(std::move(line));
        }
    }
    return matching;
}

}  // namespace quarn::testing
