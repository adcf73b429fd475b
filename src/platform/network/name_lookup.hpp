#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/asio.hpp"

struct addrinfo;

namespace boost::asio {
class thread_pool;
}

namespace quarn::platform {

// The answer of one IPv4 name lookup: the first usable address in dotted-quad text, or why there is none.
struct IPv4LookupResult {
    std::optional<std::string> address;
    std::string reason;  // set when there is no address

    bool operator==(const IPv4LookupResult&) const = default;
};

// Reads an answer of getaddrinfo: `status` its return value, `answer` its list. A non-zero status gives
// gai_strerror's text as the reason. Entries are taken in list order, and only an AF_INET entry whose
// address is a whole sockaddr_in counts; the first one gives the address. Without one, the reason is "no
// IPv4 address in answer". Does not free the list.
IPv4LookupResult readIPv4Answer(int status, const addrinfo* answer);

// getaddrinfo for `host` (no service; IPv4 stream entries, no flags), read by readIPv4Answer. Blocks.
IPv4LookupResult lookUpIPv4(const std::string& host);

// Asks the name service for a host's first IPv4 address.
class NameLookup {
  public:
    virtual ~NameLookup();

    // Completes once, through the awaiting coroutine's executor (a strand stays a strand). Never throws but
    // for ContinuationDroppedError, when the lookup goes before answering.
    virtual asio::awaitable<IPv4LookupResult> firstIPv4Address(std::string host) = 0;
};

// The system's name service. Its blocking calls run on a small thread pool of their own, never on the
// caller's executor, the main loop or the task pool, so a slow name server holds up none of them. A lookup
// is not cancellable: its waiter waits for the answer. Destroying the object waits for the calls running and
// drops the ones queued, whose waiters end with ContinuationDroppedError.
class BlockingNameLookup final : public NameLookup {
  public:
    // `resolve` is the blocking call, lookUpIPv4 unless a test gives crafted answers.
    using Resolve = std::function<IPv4LookupResult(const std::string& host)>;

    explicit BlockingNameLookup(std::size_t threads = 2, Resolve resolve = lookUpIPv4);
    ~BlockingNameLookup() override;

    asio::awaitable<IPv4LookupResult> firstIPv4Address(std::string host) override;

  private:
    Resolve resolve_;
    std::unique_ptr<asio::thread_pool> threads_;
};

}  // namespace quarn::platform
