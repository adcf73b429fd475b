#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/identity_app/ovx_notification_sender.hpp"
#include "common/service/quarn_share_link.hpp"
#include "platform/ui/observable_object.hpp"
#include "runtime/asio.hpp"
#include "runtime/sequence_checker.hpp"
#include "sharelink/share_link_error.hpp"

namespace quarn::common {
class QuarnService;
}

namespace quarn::platform {
class DistributedNotificationCenter;
class Pasteboard;
class SavePanelPresenter;
}  // namespace quarn::platform

namespace quarn::runtime {
class MainLoop;
class Pool;
}  // namespace quarn::runtime

namespace quarn {

// The base URL of public share links when the setting is unusable.
inline constexpr std::string_view kDefaultShareLinkBaseUrl = "https://share.orvex.invalid/s/";

// What the share-link window works with besides its console client and the bus: the main loop it lives on,
// the pool its console calls run on, the pasteboard its links and codes go to, the answerer of its save
// panels and two settings as read. The loop, the pool and the pasteboard must outlive the window.
struct ShareLinkEnvironment {
    runtime::MainLoop& mainLoop;
    runtime::Pool& pool;
    platform::Pasteboard& pasteboard;
    std::string shareLinkBaseUrl;  // the setting; checked when the model is made
    std::string appDisplayName;    // the title of the model's notices
    // Who answers the link display's save panels; null: a platform::LoggingSavePanelPresenter.
    std::shared_ptr<platform::SavePanelPresenter> savePanelPresenter = nullptr;
};

// The state of the share-link window of one file on one console, and every console operation of that
// window: whether share links are allowed, the file's name and public link, creating (then copying the
// link's URL and telling the user through the identity app), re-reading before an edit, updating and
// deleting. Failures are published in linkError(); no operation throws.
//
// Threads: the model lives on the main thread. Each operation runs there as a whole (it moves there first
// when awaited from elsewhere); each console call runs on the pool, and the operation continues on the main
// thread once it has answered, so the model's state is only ever read and written on the main thread. Each
// change is published to the views (objectDidChange) as it happens.
//
// Overlap: operations are not excluded from one another; a second operation may start while the first
// waits for the console, and each writes the state when it gets there. Each operation holds the model
// strongly from the moment it is made until it ends, so a window closed meanwhile does not cut it short:
// a create still creates, copies and notifies (so a model is always owned by a std::shared_ptr). The model
// adds no time limit of its own: each console call ends within the client's own request limit.
class ShareLinkModel : public platform::ui::ObservableObject,
                       public std::enable_shared_from_this<ShareLinkModel> {
  public:
    // `bus` carries the model's notices to the identity app; it must outlive the model. An unusable
    // share-link base URL setting (not https, no host, no trailing slash) gives kDefaultShareLinkBaseUrl and
    // one warning.
    ShareLinkModel(std::string fileId, std::shared_ptr<common::QuarnService> service, std::string consoleId,
                   platform::DistributedNotificationCenter& bus, ShareLinkEnvironment environment);

    // Published state.
    const std::optional<common::QuarnShareLink>& shareLink() const { return shareLink_; }
    const std::optional<std::string>& itemName() const { return itemName_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<ShareLinkError>& linkError() const { return linkError_; }
    // The view clears the error when the user confirms its card.
    void setLinkError(std::optional<ShareLinkError> error);

    const std::string& fileId() const { return fileId_; }
    const std::string& consoleId() const { return consoleId_; }
    const std::shared_ptr<common::QuarnService>& service() const { return service_; }
    common::OVXNotificationSender& ovxSender() { return ovxSender_; }
    const std::string& shareLinkBaseURL() const { return shareLinkBaseURL_; }
    const std::string& appDisplayName() const { return environment_.appDisplayName; }
    const ShareLinkEnvironment& environment() const { return environment_; }

    // The link's public URL: the base URL followed by the token, as plain text. None without a link.
    std::optional<std::string> shareURL() const;
    // The link's expiry as "dd/MM/yyyy" in the local time zone, or its text as received when that is not an
    // internet date-and-time; none without a link or expiry.
    std::optional<std::string> expiryDisplayText() const;

    // Operations. Each answer is made now and holds the model; awaiting it runs the operation.
    //
    // load(): busy, error cleared; the feature check for create (stops there when refused); then the item and
    // its links are read at the same time, the item's answer taken first: a decoded item sets itemName (any
    // other answer leaves it), the links' answer sets shareLink to the first link or clears it (a thrown or
    // undecodable answer with a warning); no error is published by either read.
    asio::awaitable<void> load();
    // Asks whether share links are allowed for `operation`: true, or false with linkError set (thrown:
    // serverError(0) and an error line; failed status: its mapping; empty or undecodable body:
    // serverError(0); refused: disabled(operation)). Leaves isLoading and an earlier error alone.
    asio::awaitable<bool> checkShareLinkFeature(ShareLinkOperation operation);
    // Re-reads the links before an edit: whether a link is held afterwards. Clears the error first; thrown or
    // undecodable: timeout or serverError(0); failed status: the update mapping; empty body: no link.
    asio::awaitable<bool> refreshLinkForEditing();
    // Creates the file's link unless the console already lists one for this file (then that link is held and
    // alreadyExists published); on success holds the new link, copies its URL to the pasteboard and posts the
    // created notice.
    asio::awaitable<void> createShareLink(common::QuarnShareLinkParams params);
    // Updates the held link and, on success, loads again (busy throughout). Without a link: nothing at all.
    asio::awaitable<void> updateShareLink(common::QuarnShareLinkParams params);
    // Deletes the held link (then the deleted notice) or publishes why not (then the delete-failed notice).
    // Without a link: nothing at all.
    asio::awaitable<void> deleteShareLink();

  private:
    static asio::awaitable<void> loadOn(std::shared_ptr<ShareLinkModel> self);
    static asio::awaitable<bool> checkFeatureOn(std::shared_ptr<ShareLinkModel> self,
                                                ShareLinkOperation operation);
    static asio::awaitable<bool> refreshOn(std::shared_ptr<ShareLinkModel> self);
    static asio::awaitable<void> createOn(std::shared_ptr<ShareLinkModel> self,
                                          common::QuarnShareLinkParams params);
    // The link an update or a removal acts on, taken before the call, once the feature is on: loading from
    // here on; none (and loading again false) when there is no link or the feature check refused.
    static asio::awaitable<std::optional<common::QuarnShareLink>> beginLinkChange(
        std::shared_ptr<ShareLinkModel> self, ShareLinkOperation operation);
    static asio::awaitable<void> updateOn(std::shared_ptr<ShareLinkModel> self,
                                          common::QuarnShareLinkParams params);
    static asio::awaitable<void> deleteOn(std::shared_ptr<ShareLinkModel> self);

    // Runs `body` on the main thread and answers there, whoever awaits it.
    template <class T>
    asio::awaitable<T> onMain(asio::awaitable<T> body);
    // Runs a console call on the pool; the caller goes on on its own executor once it has answered.
    template <class T>
    asio::awaitable<T> callConsole(asio::awaitable<T> call);

    void setShareLink(std::optional<common::QuarnShareLink> link);
    void setItemName(std::optional<std::string> name);
    void setLoading(bool loading);
    // Posts a notice titled with the display name, its format's placeholder filled with the item's name (or
    // nothing).
    void postNotice(std::string_view key, std::string_view english, const std::string& title);
    void logRefreshDiagnostic(const std::string& body) const;

    const std::string fileId_;
    const std::shared_ptr<common::QuarnService> service_;
    const std::string consoleId_;
    common::OVXNotificationSender ovxSender_;
    const ShareLinkEnvironment environment_;
    const std::string shareLinkBaseURL_;
    const runtime::SequenceChecker mainThread_;

    std::optional<common::QuarnShareLink> shareLink_;
    std::optional<std::string> itemName_;
    bool isLoading_ = false;
    std::optional<ShareLinkError> linkError_;
};

}  // namespace quarn
