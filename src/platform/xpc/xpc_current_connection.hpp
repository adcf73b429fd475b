#pragma once

#include <cstdint>
#include <optional>

namespace quarn::platform::xpc {

// The identity of a connection: its serial id, unique within the process and never reused.
using XPCConnectionId = std::uint64_t;

// The connection whose incoming message the calling thread is handling, or none outside such a handler.
std::optional<XPCConnectionId> currentConnection();

// Marks the calling thread as handling a message of `connection` for the life of the scope; scopes nest.
class CurrentConnectionScope {
  public:
    explicit CurrentConnectionScope(XPCConnectionId connection);
    ~CurrentConnectionScope();
    CurrentConnectionScope(const CurrentConnectionScope&) = delete;
    CurrentConnectionScope& operator=(const CurrentConnectionScope&) = delete;

  private:
    std::optional<XPCConnectionId> previous_;
};

}  // namespace quarn::platform::xpc
