#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ipc/sdk_http_response.hpp"
#include "common/ipc/sdk_service_protocol.hpp"
#include "fileprovider/xpc_bridge.hpp"
#include "fileprovider/xpc_bridge_host.hpp"
#include "runtime/asio.hpp"
#include "support/environment_fixture.hpp"
#include "support/fake_quarn_service.hpp"

namespace quarn::testing {

// The connection manager as the bridge sees it: hooks the test installs, and the progress it broadcast.
class FakeBridgeHost final : public XPCBridgeHost {
  public:
    struct Progress {
        std::string operationId;
        std::uint64_t current = 0;
        std::uint64_t total = 0;

        bool operator==(const Progress&) const = default;
    };

    ShareLinkHook showShareLinkWindowHook() const override { return shareLink; }
    LowStorageHook notifyLowLocalStorageHook() const override { return lowStorage; }
    LockedQuarnHook notifyLockedQuarnOpenHook() const override { return lockedQuarn; }
    void broadcastProgress(const std::string& operationId, std::uint64_t current,
                           std::uint64_t total) override;

    std::vector<Progress> progress() const;

    ShareLinkHook shareLink;
    LowStorageHook lowStorage;
    LockedQuarnHook lockedQuarn;

  private:
    mutable std::mutex mutex_;
    std::vector<Progress> progress_;
};

// What a reply block received, and how often it was called.
struct ErrorResult {
    int calls = 0;
    std::optional<platform::xpc::XPCError> error;
};
struct JsonResult {
    int calls = 0;
    std::optional<platform::xpc::XPCBytes> json;
    std::optional<platform::xpc::XPCError> error;

    // The reply's JSON read back; fails the test when there is none.
    common::SDKHTTPResponse response() const;
};
struct ContentResult {
    int calls = 0;
    std::optional<platform::xpc::XPCBytes> json;
    std::optional<platform::xpc::XPCBytes> content;
    std::optional<platform::xpc::XPCError> error;
};

common::SDKServiceProtocol::ErrorReply recordInto(ErrorResult& result);
common::SDKServiceProtocol::JsonReply recordInto(JsonResult& result);
common::SDKServiceProtocol::ContentReply recordInto(ContentResult& result);

// A bridge on a fake console client and a fake manager. Request tasks run on an executor of the test's own
// (bound to the virtual clock) that only the test thread runs, through settle() and advance(): every step is
// deterministic, and a task started by a request has not run until the test lets it. The log is written at
// debug level into the private state folder.
class XPCBridgeTest : public EnvironmentTest {
  protected:
    XPCBridgeTest();
    ~XPCBridgeTest() override;

    // Runs request tasks and main-loop jobs until neither has anything ready.
    void settle();
    // Moves virtual time on, settling after every timer that fires.
    void advance(runtime::Duration delta);

    // The shared transfer area, and a path inside it.
    const std::filesystem::path& transferArea() const { return paths_.directory(); }
    std::string inArea(const std::string& name) const { return (transferArea() / name).string(); }

    // The log's lines without their timestamps ("[info] [fileProvider] [c1] text").
    std::vector<std::string> logLines();
    // The lines that contain `text`.
    std::vector<std::string> logLinesWith(const std::string& text);

    asio::io_context requests_{1};
    common::SharedTransferPaths paths_{environment_};
    std::shared_ptr<FakeQuarnService> service_ = std::make_shared<FakeQuarnService>();
    std::shared_ptr<FakeBridgeHost> host_ = std::make_shared<FakeBridgeHost>();
    std::shared_ptr<XPCBridge> bridge_;
};

}  // namespace quarn::testing
