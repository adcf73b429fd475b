#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/identity_app/ovx_notification_sender.hpp"
#include "platform/ui/observable_object.hpp"

namespace quarn::common {
class QuarnService;
}

namespace quarn::platform {
class DistributedNotificationCenter;
}

namespace quarn {

// The state behind one file's share-link window: the file, the console client that makes its link, and
// what the window shows (the link, the item's name, whether it is loading, an error). It loads nothing by
// itself; the window's view asks for a link. Its views are rebuilt on every change. Main thread only.
class ShareLinkModel : public platform::ui::ObservableObject {
  public:
    // `bus` carries the model's own posts to the identity app; it must outlive the model.
    ShareLinkModel(std::string fileId, std::shared_ptr<common::QuarnService> service, std::string consoleId,
                   platform::DistributedNotificationCenter& bus);

    const std::string& fileId() const { return fileId_; }
    const std::string& consoleId() const { return consoleId_; }
    const std::shared_ptr<common::QuarnService>& service() const { return service_; }
    common::OVXNotificationSender& sender() { return sender_; }

    const std::optional<std::string>& link() const { return link_; }
    const std::optional<std::string>& itemName() const { return itemName_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    void setLink(std::optional<std::string> link);
    void setItemName(std::optional<std::string> name);
    void setLoading(bool loading);
    void setErrorMessage(std::optional<std::string> message);

  private:
    std::string fileId_;
    std::shared_ptr<common::QuarnService> service_;
    std::string consoleId_;
    common::OVXNotificationSender sender_;
    std::optional<std::string> link_;
    std::optional<std::string> itemName_;
    bool isLoading_ = false;
    std::optional<std::string> errorMessage_;
};

}  // namespace quarn
