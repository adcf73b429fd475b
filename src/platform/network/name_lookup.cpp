/*
 * Turns a host name into one dotted-quad address by running the blocking getaddrinfo call away
 * from the caller. The awaiting coroutine is suspended while a pool thread resolves the name, and
 * the continuation then hands it the result. Resolver failures and exceptions derived from
 * std::exception become the result's reason text, so the waiter receives them as a value.
 */
#include "platform/network/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/thread_pool.hpp>
#include <cstring>
#include <utility>

#include "runtime/continuation.hpp"

namespace quarn::platform {

IPv4LookupResult readIPv4Answer(int status, const addrinfo* answer) {
    if (status != 0) {
        return IPv4LookupResult{std::nullopt, gai_strerror(status)};
    }
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) {
            continue;
        }
        sockaddr_in address{};
        // Copied out rather than read through a cast pointer, so the alignment of the list's
        // storage does not matter. The length check above guarantees that this many bytes are
        // there.
        std::memcpy(&address, entry->ai_addr, sizeof(address));
        if (address.sin_family != AF_INET) {
            continue;
        }
        std::array<char, INET_ADDRSTRLEN> text{};
        if (inet_ntop(AF_INET, &address.sin_addr, text.data(), static_cast<socklen_t>(text.size())) !=
            nullptr) {
            return IPv4LookupResult{std::string(text.data()), {}};
        }
    }
    return IPv4LookupResult{std::nullopt, "no IPv4 address in answer"};
}

IPv4LookupResult lookUpIPv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = 0;
    addrinfo* answer = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &answer);
    auto result = readIPv4Answer(status, status == 0 ? answer : nullptr);
    if (answer != nullptr) {
        freeaddrinfo(answer);
    }
    return result;
}

NameLookup::~NameLookup() = default;

BlockingNameLookup::BlockingNameLookup(std::size_t threads, Resolve resolve)
    : resolve_(std::move(resolve)),
      threads_(std::make_unique<asio::thread_pool>(threads == 0 ? 1 : threads)) {}

BlockingNameLookup::~BlockingNameLookup() {
    // stop() has to come first: join() alone would work through every queued lookup, while after
    // stop() it waits just for the calls already running.
    threads_->stop();
    threads_->join();
}

asio::awaitable<IPv4LookupResult> BlockingNameLookup::firstIPv4Address(std::string host) {
    auto start = [this, host](runtime::Continuation<IPv4LookupResult> continuation) {
        // The job holds its own copies of the resolver and the host, so it uses no member of this
        // object from the pool thread.
        asio::post(*threads_, [resolve = resolve_, host, continuation] {
            IPv4LookupResult result;
            try {
                result = resolve(host);
            } catch (const std::exception& error) {
                result = IPv4LookupResult{std::nullopt, error.what()};
            }
            continuation.resume(std::move(result));
        });
    };
    co_return co_await runtime::withContinuation<IPv4LookupResult>(start);
}

}  // namespace quarn::platform
