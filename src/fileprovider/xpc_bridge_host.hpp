#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quarn {

// What the XPC bridge needs of the object that owns it, the extension connection manager: the application's
// hooks for the three requests that the bridge hands to the application, and the broadcast of transfer
// progress to every extension. The bridge refers to its host weakly.
class XPCBridgeHost {
  public:
    using ShareLinkHook = std::function<void(const std::string& consoleId, const std::string& fileId)>;
    using LowStorageHook = std::function<void(bool fromFileViewer)>;
    using LockedQuarnHook = std::function<void(const std::string& name)>;

    virtual ~XPCBridgeHost() = default;

    // The hooks as installed at the moment of the call, each empty while none is installed (the bridge then
    // drops the request). The bridge reads them on the main thread, right before calling them there.
    virtual ShareLinkHook showShareLinkWindowHook() const = 0;
    virtual LowStorageHook notifyLowLocalStorageHook() const = 0;
    virtual LockedQuarnHook notifyLockedQuarnOpenHook() const = 0;

    // Sends a transfer's progress to every extension connection. Called on whatever thread the console
    // client reports progress on; must not block.
    virtual void broadcastProgress(const std::string& operationId, std::uint64_t current,
                                   std::uint64_t total) = 0;
};

}  // namespace quarn
