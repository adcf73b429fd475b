#pragma once

#include "platform/appkit/modal_session.hpp"

namespace quarn::platform {

class Alert;

// Stands in for the user in front of an alert: shown each alert as its modal session begins, it answers
// through the reply, at once or later (a test may hold an alert open and answer it after other work).
// Main thread only.
class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;

    virtual void present(const Alert& alert, const ModalReply& reply) = 0;
};

// The presenter of a program without a user at its windows: logs the alert's texts and answers at once with
// defaultAnswer().
class LoggingAlertPresenter final : public AlertPresenter {
  public:
    void present(const Alert& alert, const ModalReply& reply) override;

    // The cancel button, else the only button, else the last one: the answer that commits to nothing.
    static ModalResponse defaultAnswer(const Alert& alert);
};

}  // namespace quarn::platform
