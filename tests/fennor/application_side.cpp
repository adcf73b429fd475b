/*
 * Sets up the application's half of an XPC connection for tests and turns the asynchronous ping
 * into a blocking call. The constructor configures the connection before resuming it, callbacks
 * record replies and errors in a shared block under its mutex, and ping() sleeps on that block's
 * condition variable until one of them arrives.
 */
#include "application_side.hpp"

#include <chrono>
#include <utility>

#include "common/ipc/sdk_service_export.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "support/test_files.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::testing {

ApplicationSide::ApplicationSide(std::shared_ptr<platform::xpc::XPCConnection> connection,
                                 std::shared_ptr<common::SDKServiceProtocol> bridge)
    : connection_(std::move(connection)), bridge_(std::move(bridge)) {
    connection_->setExportedInterface(common::XPCInterfaceFactory::serviceInterface());
    connection_->setExportedObject(std::make_shared<common::SDKServiceExport>(bridge_));
    connection_->setRemoteObjectInterface(common::XPCInterfaceFactory::clientInterface());
    connection_->resume();
    // The handler captures the shared answers and not `this`, so a late error still finds live
    // memory.
    client_ = common::SDKClientRemoteProxy::forConnection(
        *connection_, [answers = answers_](const platform::xpc::XPCError&) {
            {
                std::lock_guard lock(answers->mutex);
                ++answers->errors;
            }
            answers->changed.notify_all();
        });
}

ApplicationSide::~ApplicationSide() {
    connection_->invalidate();
}

std::optional<bool> ApplicationSide::ping() {
    std::unique_lock lock(answers_->mutex);
    // Results pile up across calls, so only growth counts: with two pings recorded, this call
    // waits for a third.
    const auto pingsBefore = answers_->pings.size();
    const int errorsBefore = answers_->errors;
    // Released before sending, because the reply's callback takes the same mutex.
    lock.unlock();
    client_->ping([answers = answers_](bool alive) {
        {
            std::lock_guard lock(answers->mutex);
            answers->pings.push_back(alive);
        }
        answers->changed.notify_all();
    });
    lock.lock();
    answers_->changed.wait_for(lock, std::chrono::seconds(5), [&] {
        return answers_->pings.size() > pingsBefore || answers_->errors > errorsBefore;
    });
    if (answers_->pings.size() > pingsBefore) {
        return answers_->pings.back();
    }
    return std::nullopt;
}

bool waitForText(const std::filesystem::path& path, const std::string& text) {
    return waitUntil([&] { return readText(path).find(text) != std::string::npos; });
}

}  // namespace quarn::testing
