#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quarn::platform {

class Window;

// How a modal run ended: the alert buttons' codes, or one of the run's own.
using ModalResponse = std::int64_t;

struct ModalResponseCode {
    static constexpr ModalResponse ok = 1;
    static constexpr ModalResponse cancel = 0;
    static constexpr ModalResponse stop = -1000;
    static constexpr ModalResponse abort = -1001;
    static constexpr ModalResponse alertFirstButtonReturn = 1000;
    static constexpr ModalResponse alertSecondButtonReturn = 1001;
    static constexpr ModalResponse alertThirdButtonReturn = 1002;
};

// One modal run of the application's main loop for a window (see Application::runModalForWindow): it lasts
// until it is answered. The first answer counts. Main thread only.
class ModalSession {
  public:
    explicit ModalSession(std::shared_ptr<Window> window) : window_(std::move(window)) {}

    const std::shared_ptr<Window>& window() const { return window_; }
    const std::optional<ModalResponse>& response() const { return response_; }
    bool isRunning() const { return !response_.has_value(); }

    // Ends the run with `response`; ignored once the run was answered.
    void end(ModalResponse response) {
        if (!response_) {
            response_ = response;
        }
    }

  private:
    std::shared_ptr<Window> window_;
    std::optional<ModalResponse> response_;
};

// Answers one modal run, now or later; does nothing once the run has ended. Copyable; main thread only.
class ModalReply {
  public:
    ModalReply() = default;
    explicit ModalReply(std::weak_ptr<ModalSession> session) : session_(std::move(session)) {}

    void operator()(ModalResponse response) const {
        if (const auto session = session_.lock()) {
            session->end(response);
        }
    }

    bool isPending() const {
        const auto session = session_.lock();
        return session && session->isRunning();
    }

  private:
    std::weak_ptr<ModalSession> session_;
};

}  // namespace quarn::platform
