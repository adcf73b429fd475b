#include "fileprovider/change_poll_monitor.hpp"

#include "runtime/task.hpp"

namespace quarn {

ChangePollMonitor::ChangePollMonitor(std::shared_ptr<common::QuarnService> service, runtime::Strand strand)
    : service_(std::move(service)), strand_(std::move(strand)) {}

asio::awaitable<void> ChangePollMonitor::stopAll() {
    co_await runtime::hopTo(strand_);
}

asio::awaitable<void> ChangePollMonitor::stop(std::string /*consoleId*/) {
    co_await runtime::hopTo(strand_);
}

asio::awaitable<void> ChangePollMonitor::start(std::string /*consoleId*/,
                                               platform::FileProviderDomain /*domain*/) {
    co_await runtime::hopTo(strand_);
}

asio::awaitable<void> ChangePollMonitor::pause(std::string /*consoleId*/) {
    co_await runtime::hopTo(strand_);
}

asio::awaitable<void> ChangePollMonitor::resume(std::string /*consoleId*/) {
    co_await runtime::hopTo(strand_);
}

}  // namespace quarn
