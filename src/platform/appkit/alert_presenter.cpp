/*
 * Picks an answer from an alert's buttons, logs it together with the alert's texts and ends the
 * modal session with it.
 */
#include "platform/appkit/alert_presenter.hpp"

#include <string>

#include "platform/appkit/alert.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {

ModalResponse LoggingAlertPresenter::defaultAnswer(const Alert& alert) {
    if (const auto cancel = alert.cancelButtonIndex()) {
        return Alert::responseForButton(*cancel);
    }
    const auto count = alert.buttons().size();
    // Two buttons without a cancel button give index 1; the check for zero keeps the unsigned
    // count - 1 from wrapping around.
    return Alert::responseForButton(count == 0 ? 0 : count - 1);
}

void LoggingAlertPresenter::present(const Alert& alert, const ModalReply& reply) {
    const auto answer = defaultAnswer(alert);
    // Undoes responseForButton() to find the title; without buttons, index 0 is out of range and
    // the logged title stays empty.
    const auto index = static_cast<std::size_t>(answer - ModalResponseCode::alertFirstButtonReturn);
    const std::string button = index < alert.buttons().size() ? alert.buttons()[index].title : std::string();
    runtime::diagnostic(runtime::DiagnosticLevel::info, "Alert \"" + alert.messageText() + "\": \"" +
                                                            alert.informativeText() + "\" — answered \"" +
                                                            button + "\"");
    reply(answer);
}

}  // namespace quarn::platform
