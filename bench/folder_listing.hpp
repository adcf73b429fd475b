#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/service/quarn_service.hpp"
#include "runtime/asio.hpp"

namespace quarn::bench {

// One listing page as its reader needs it: its items (read into a JSON tree, as an extension makes its items
// from them) and the cursor of the next page (none on the last).
struct ListingPage {
    std::size_t items = 0;
    std::optional<std::string> cursor;
};

inline ListingPage readListingPage(std::string_view body) {
    const auto json = nlohmann::json::parse(body);
    ListingPage page;
    page.items = json.at("items").size();
    if (const auto& cursor = json.at("cursor"); cursor.is_string()) {
        page.cursor = cursor.get<std::string>();
    }
    return page;
}

// The whole folder through `service`, page by page, each page read as above; the number of items listed.
// Throws when a page fails.
inline asio::awaitable<std::size_t> listWholeFolder(std::shared_ptr<common::QuarnService> service,
                                                    std::string consoleId, std::string folderId,
                                                    std::int32_t pageSize) {
    std::size_t count = 0;
    std::optional<std::string> cursor;
    do {
        auto request = service->enumerateItems(consoleId, folderId, pageSize, cursor, false);
        const auto response = co_await std::move(request);
        if (!response.success) {
            throw std::runtime_error("a listing page failed with HTTP " + std::to_string(response.errorCode));
        }
        const auto page = readListingPage(response.data);
        count += page.items;
        cursor = page.cursor;
    } while (cursor);
    co_return count;
}

}  // namespace quarn::bench
