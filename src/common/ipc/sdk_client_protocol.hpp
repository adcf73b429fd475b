#pragma once

#include <cstdint>
#include <string>

#include "runtime/unique_function.hpp"

namespace quarn::common {

// The messages the application may send to an extension over its connection, in the order they are declared
// on the wire. The first two are one-way; the reply blocks of the last two are called exactly once.
class SDKClientProtocol {
  public:
    using PingReply = runtime::UniqueFunction<void(bool alive)>;
    using DoneReply = runtime::UniqueFunction<void()>;

    virtual ~SDKClientProtocol() = default;

    virtual void progressDidUpdate(std::string operationId, std::uint64_t current, std::uint64_t total) = 0;
    virtual void quarnNotificationDidOccur(std::string consoleId, std::string messageType,
                                           std::string eventType, std::string payloadJson) = 0;
    virtual void ping(PingReply reply) = 0;
    virtual void cancelAllInFlightRequests(DoneReply reply) = 0;
};

}  // namespace quarn::common
