/*
 * Asks the service for the storage of a console, has the answer classified, and posts or clears
 * the banner for missing storage. That banner is shared by all consoles, so storageMonitor, which
 * tracks them one by one, decides when it appears and when it may go. checkStorage consults the
 * monitor about the past before giving it the new result.
 */
#include <exception>
#include <optional>
#include <string>

#include "common/identity_app/ovx_notification_sender.hpp"
#include "common/log/localized_text.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/localized_description.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

namespace {

constexpr common::TextKey kStorageMissingTitle{"alert.storageMissing.title", "Storage Pool Not Found"};
// The lookup default is a placeholder: the application's English string table holds the text.
constexpr common::TextKey kStorageMissingMessage{"alert.storageMissing.message", "----"};
constexpr std::size_t kStorageBodyLogLimit = 500;

}  // namespace

// The strings are taken by value because they are used after the suspension, when the caller's own
// may be gone.
asio::awaitable<void> QuarnAppController::checkStorage(std::string consoleId, std::string name) {
    mainThread_.check();
    const auto service = quarnService;
    if (!service) {
        co_return;
    }
    const auto id = LogText::consoleId(consoleId);
    // Stays empty if getStorage throws. The check goes on with it, so the failure is classified
    // and observed like any other outcome.
    std::optional<common::SDKHTTPResponse> response;
    try {
        response = co_await service->getStorage(consoleId);
    } catch (...) {
        QuarnLog::error(LogTag::mainApp, LogText::join("getStorage threw for ", id, " (", name,
                                                       "): ", localizedDescription(std::current_exception()),
                                                       " — skipping OVX notify"));
    }
    mainThread_.check();
    const auto result = common::StorageStateMonitor::classify(response);
    if (result.isPresent()) {
        // Asked before observe gets the new result, so it still answers for earlier checks. With
        // the storage of two consoles missing, the first recovery leaves the banner up and the
        // second clears it.
        if (storageMonitor->isMissing(consoleId)) {
            // The banner is one for every console: it stays while another console's storage is missing.
            if (storageMonitor->isMissingElsewhere(consoleId)) {
                QuarnLog::info(
                    LogTag::mainApp,
                    LogText::join("Storage recovered for ", id, " (", name,
                                  ") — keeping OVX banner: another console's storage is still missing"));
            } else {
                QuarnLog::info(LogTag::mainApp, LogText::join("Storage recovered for ", id, " (", name,
                                                              ") — clearing OVX banner"));
                ovxSender.postEventClear(common::OVXEventId::storagePoolNotFound, std::nullopt);
            }
        }
    } else if (result.isMissing()) {
        QuarnLog::debug(LogTag::mainApp,
                        LogText::join("Storage classified missing for ", id, " (", name, ")"));
    } else if (response) {
        // Needs a response, because a throw has already been logged above. The body goes through
        // redactStorageBodyForLog with the length limit before it reaches the log.
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Storage state inconclusive for ", id, " (", name,
                                      "): ", result.inconclusiveReason().value_or(""), ", body=",
                                      common::redactStorageBodyForLog(response->data, kStorageBodyLogLimit),
                                      " — skipping OVX notify"));
    }
    // Called for present, missing and inconclusive results alike. The alert hangs on its return
    // value, not on the missing result, so being missing is not by itself a reason to post.
    if (storageMonitor->observe(consoleId, result)) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("Storage missing transition for ", id, " (", name, ") — notifying OVX"));
        postStorageMissingAlert();
    }
}

// Posted without a console id, which is why the clearing calls pass none either; the two have to
// match in event and console.
void QuarnAppController::postStorageMissingAlert() {
    ovxSender.postEventMessage(
        common::OVXEventId::storagePoolNotFound, std::nullopt, common::OVXEventType::information,
        common::LocalizedText::localized(kStorageMissingTitle),
        common::LocalizedText::localized(kStorageMissingMessage), std::nullopt, std::nullopt, {});
}

// Drops what is known about one console. The shared banner is cleared only if forget returns true,
// so the call does not take it down in every case.
void QuarnAppController::forgetConsoleStorage(const std::string& consoleId) {
    if (storageMonitor->forget(consoleId)) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Storage state of ", LogText::consoleId(consoleId),
                                                      " forgotten — clearing OVX banner"));
        ovxSender.postEventClear(common::OVXEventId::storagePoolNotFound, std::nullopt);
    }
}

}  // namespace quarn
