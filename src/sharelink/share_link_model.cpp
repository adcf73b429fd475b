#include "sharelink/share_link_model.hpp"

#include <utility>

namespace quarn {

ShareLinkModel::ShareLinkModel(std::string fileId, std::shared_ptr<common::QuarnService> service,
                               std::string consoleId, platform::DistributedNotificationCenter& bus)
    : fileId_(std::move(fileId)),
      service_(std::move(service)),
      consoleId_(std::move(consoleId)),
      sender_(bus) {}

void ShareLinkModel::setLink(std::optional<std::string> link) {
    link_ = std::move(link);
    objectDidChange();
}

void ShareLinkModel::setItemName(std::optional<std::string> name) {
    itemName_ = std::move(name);
    objectDidChange();
}

void ShareLinkModel::setLoading(bool loading) {
    isLoading_ = loading;
    objectDidChange();
}

void ShareLinkModel::setErrorMessage(std::optional<std::string> message) {
    errorMessage_ = std::move(message);
    objectDidChange();
}

}  // namespace quarn
