/*
 * Keeps one connection id per thread: a scope saves the old id, sets its own and restores the old
 * one on exit, so nesting unwinds correctly.
 */
#include "platform/xpc/xpc_current_connection.hpp"

namespace quarn::platform::xpc {

namespace {
thread_local std::optional<XPCConnectionId> handledConnection;
}

std::optional<XPCConnectionId> currentConnection() {
    return handledConnection;
}

CurrentConnectionScope::CurrentConnectionScope(XPCConnectionId connection) : previous_(handledConnection) {
    handledConnection = connection;
}

CurrentConnectionScope::~CurrentConnectionScope() {
    handledConnection = previous_;
}

}  // namespace quarn::platform::xpc
