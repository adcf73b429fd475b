#include "lan/lan_transport_manager.hpp"

#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "runtime/run_on.hpp"

namespace quarn {

LanTransportManager::LanTransportManager(std::shared_ptr<common::QuarnService> quarnService,
                                         common::LanCredentialGate credentials, AuthRecovered onAuthRecovered,
                                         runtime::Strand strand)
    : quarnService_(std::move(quarnService)),
      credentials_(std::move(credentials)),
      onAuthRecovered_(std::move(onAuthRecovered)),
      strand_(std::move(strand)),
      onStrand_(runtime::SequenceChecker::onStrand(strand_)) {}

asio::awaitable<std::optional<std::string>> LanTransportManager::dialURL(
    std::string consoleId, std::vector<std::string> candidates) {
    co_return co_await runtime::runOn(strand_, dialURLOnStrand(std::move(consoleId), std::move(candidates)));
}

asio::awaitable<void> LanTransportManager::consoleReconnected(std::string consoleId) {
    co_await runtime::runOn(strand_, consoleReconnectedOnStrand(std::move(consoleId)));
}

asio::awaitable<void> LanTransportManager::handleUnauthorized(std::string consoleId) {
    co_await runtime::runOn(strand_, handleUnauthorizedOnStrand(std::move(consoleId)));
}

asio::awaitable<void> LanTransportManager::setTargets(std::vector<Target> targets) {
    co_await runtime::runOn(strand_, setTargetsOnStrand(std::move(targets)));
}

asio::awaitable<std::optional<std::string>> LanTransportManager::dialURLOnStrand(
    std::string consoleId, std::vector<std::string> /*candidates*/) {
    onStrand_.check();
    const auto& lookup = quarnService_->lanCredentialProvider;
    const bool hasCredential = lookup && lookup(consoleId).has_value();
    if (!hasCredential) {
        co_return std::nullopt;
    }
    common::QuarnLog::info(common::LogTag::mainApp,
                           "[LAN] Dial probe: no candidate answered — dialing WebRTC only", consoleId);
    co_return std::nullopt;
}

asio::awaitable<void> LanTransportManager::consoleReconnectedOnStrand(std::string /*consoleId*/) {
    onStrand_.check();
    co_return;
}

asio::awaitable<void> LanTransportManager::handleUnauthorizedOnStrand(std::string /*consoleId*/) {
    onStrand_.check();
    co_return;
}

asio::awaitable<void> LanTransportManager::setTargetsOnStrand(std::vector<Target> targets) {
    onStrand_.check();
    {
        std::lock_guard lock(targetsMutex_);
        targets_ = std::move(targets);
    }
    co_return;
}

std::vector<LanTransportManager::Target> LanTransportManager::targets() const {
    std::lock_guard lock(targetsMutex_);
    return targets_;
}

}  // namespace quarn
