#include "lan/lan_transport_manager.hpp"

#include "runtime/task.hpp"

namespace quarn {

LanTransportManager::LanTransportManager(std::shared_ptr<common::QuarnService> quarnService,
                                         common::LanCredentialGate credentials, AuthRecovered onAuthRecovered,
                                         runtime::Strand strand)
    : quarnService_(std::move(quarnService)),
      credentials_(std::move(credentials)),
      onAuthRecovered_(std::move(onAuthRecovered)),
      strand_(std::move(strand)) {}

asio::awaitable<std::optional<std::string>> LanTransportManager::dialURL(
    std::string /*consoleId*/, std::vector<std::string> /*candidates*/) {
    co_await runtime::hopTo(strand_);
    co_return std::nullopt;
}

void LanTransportManager::consoleReconnected(const std::string& /*consoleId*/) {}

void LanTransportManager::handleUnauthorized(const std::string& /*consoleId*/) {}

asio::awaitable<void> LanTransportManager::setTargets(std::vector<Target> /*targets*/) {
    co_await runtime::hopTo(strand_);
}

}  // namespace quarn
