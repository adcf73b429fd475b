#include "common/network/clock_skew_detector.hpp"

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/network/sntp_packet.hpp"
#include "platform/foundation/environment.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace quarn::common {

namespace {

struct ServerAddress {
    std::string host;
    std::string port;
};

bool isPortNumber(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && text.size() <= 5 && error == std::errc() && at == end && value >= 1 &&
           value <= 65535;
}

// "host", "host:port", "[v6]" or "[v6]:port"; more than one colon without brackets is an IPv6 host.
std::optional<ServerAddress> parseServer(std::string_view entry) {
    std::string_view host = entry;
    std::string_view port = SntpClockSkewDetector::kDefaultPort;
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = entry.substr(1, close - 1);
        const auto rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
        }
    } else if (const auto colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
    if (host.empty() || !isPortNumber(port)) {
        return std::nullopt;
    }
    return ServerAddress{std::string(host), std::string(port)};
}

// What one measurement runs on and reads.
struct Probe {
    asio::io_context& io;
    runtime::Strand strand;
    runtime::TimerService& timers;
    const runtime::WallClock& clock;
    runtime::Duration perServer;
};

// The resolver and socket of the exchange with one server; used only on the measurement's strand.
struct Exchange {
    explicit Exchange(asio::io_context& io) : resolver(io), socket(io) {}

    // Ends the pending resolve, send or receive with an error; later steps see `aborted`.
    void abort() {
        aborted = true;
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    asio::ip::udp::resolver resolver;
    asio::ip::udp::socket socket;
    bool aborted = false;
};

// Aborts an exchange on its strand when its time is up or when its task is cancelled, whichever comes
// first; takes both back when the exchange ends.
class ExchangeLimit {
  public:
    ExchangeLimit(const std::shared_ptr<Exchange>& exchange, const Probe& probe,
                  std::shared_ptr<runtime::TaskState> task)
        : timers_(probe.timers), task_(std::move(task)) {
        const std::weak_ptr<Exchange> weak = exchange;
        const auto abortOnStrand = [weak, strand = probe.strand] {
            asio::post(strand, [weak] {
                if (const auto exchange = weak.lock()) {
                    exchange->abort();
                }
            });
        };
        timer_ = timers_.scheduleAfter(probe.perServer, abortOnStrand);
        if (task_) {
            hook_ = task_->addHook(abortOnStrand);
            alreadyCancelled_ = !hook_.has_value();
        }
    }

    ~ExchangeLimit() {
        timers_.cancel(timer_);
        if (task_ && hook_) {
            task_->removeHook(*hook_);
        }
    }

    ExchangeLimit(const ExchangeLimit&) = delete;
    ExchangeLimit& operator=(const ExchangeLimit&) = delete;

    bool alreadyCancelled() const { return alreadyCancelled_; }

  private:
    runtime::TimerService& timers_;
    std::shared_ptr<runtime::TaskState> task_;
    runtime::TimerService::TimerId timer_ = 0;
    std::optional<runtime::TaskState::HookId> hook_;
    bool alreadyCancelled_ = false;
};

// One request to one server and the first valid answer to it, within the probe's per-server limit.
asio::awaitable<std::optional<double>> askServer(std::string entry, Probe probe) {
    const auto address = parseServer(entry);
    if (!address) {
        QuarnLog::debug(LogTag::mainApp,
                        LogText::join("Clock skew: ignoring time server entry \"", entry, "\""));
        co_return std::nullopt;
    }
    const auto task = runtime::taskStateOf(co_await asio::this_coro::executor);
    const auto exchange = std::make_shared<Exchange>(probe.io);
    const ExchangeLimit limit(exchange, probe, task);
    if (limit.alreadyCancelled()) {
        co_return std::nullopt;
    }

    auto [resolveError, endpoints] = co_await exchange->resolver.async_resolve(
        address->host, address->port, asio::as_tuple(asio::use_awaitable));
    if (resolveError || exchange->aborted || endpoints.empty()) {
        co_return std::nullopt;
    }
    const auto endpoint = endpoints.begin()->endpoint();
    boost::system::error_code socketError;
    exchange->socket.open(endpoint.protocol(), socketError);
    if (!socketError) {
        // Connected: the kernel drops datagrams from any other address, and a closed port shows as a
        // refused receive.
        exchange->socket.connect(endpoint, socketError);
    }
    if (socketError) {
        co_return std::nullopt;
    }

    const auto sentAt = sntp::toTimestamp(probe.clock.now());
    const auto request = sntp::makeRequest(sentAt);
    const auto [sendError, sentBytes] =
        co_await exchange->socket.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (sendError) {
        co_return std::nullopt;
    }

    std::array<std::uint8_t, 512> reply{};
    for (;;) {
        const auto [receiveError, size] =
            co_await exchange->socket.async_receive(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        const auto answeredAt = sntp::toTimestamp(probe.clock.now());
        if (receiveError) {
            co_return std::nullopt;
        }
        const auto times = sntp::parseReply(std::span<const std::uint8_t>(reply.data(), size), sentAt);
        if (times) {
            co_return sntp::clockSkewSeconds(sentAt, *times, answeredAt);
        }
        // Not an answer to our request: keep listening until the limit.
    }
}

asio::awaitable<std::optional<double>> askServersInTurn(std::vector<std::string> servers, Probe probe) {
    for (auto& entry : servers) {
        const auto skew = co_await askServer(entry, probe);
        if (skew) {
            QuarnLog::debug(LogTag::mainApp,
                            LogText::join("Clock skew: ", entry, " answered, skew ", *skew, "s"));
            co_return skew;
        }
        QuarnLog::debug(LogTag::mainApp, LogText::join("Clock skew: no answer from time server ", entry));
        const bool cancelled = co_await runtime::isCancelled();
        if (cancelled) {
            break;
        }
    }
    co_return std::nullopt;
}

// The measurement's value, read through a handle owned by this frame: withTimeout may leave it running.
asio::awaitable<std::optional<double>> valueOf(runtime::Task<std::optional<double>> measurement) {
    co_return co_await measurement.value();
}

}  // namespace

SntpClockSkewDetector::SntpClockSkewDetector(const platform::Environment& environment)
    : SntpClockSkewDetector(environment, Limits{}) {}

SntpClockSkewDetector::SntpClockSkewDetector(const platform::Environment& environment, Limits limits)
    : environment_(environment), limits_(limits) {}

asio::awaitable<std::optional<double>> SntpClockSkewDetector::measureClockSkew() {
    auto servers = environment_.settings.timeServers;
    if (servers.empty()) {
        co_return std::nullopt;
    }
    auto& pool = environment_.pool;
    const Probe probe{pool.context(), pool.makeStrand(), environment_.timers, environment_.wallClock,
                      limits_.perServer};
    const auto measurement = runtime::spawn(probe.strand, askServersInTurn(std::move(servers), probe));

    std::optional<double> skew;
    bool cancelled = false;
    try {
        skew = co_await runtime::withTimeout(limits_.overall, valueOf(measurement));
    } catch (const runtime::TimeoutError&) {
        QuarnLog::debug(LogTag::mainApp, "Clock skew: no time server answered in time");
    } catch (const runtime::CancellationError&) {
        cancelled = true;
    } catch (const std::exception& error) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Clock skew measurement failed: ", error.what()));
    }
    // Ends a measurement still running (time up, or the caller cancelled); nothing when it has ended.
    measurement.cancel();
    if (cancelled) {
        throw runtime::CancellationError();
    }
    co_return skew;
}

}  // namespace quarn::common
