#include "fileprovider/file_provider_connection_manager.hpp"

namespace quarn {

FileProviderConnectionManager::FileProviderConnectionManager(std::shared_ptr<common::QuarnService> service)
    : service_(std::move(service)) {}

}  // namespace quarn
