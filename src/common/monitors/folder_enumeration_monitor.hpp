#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/timer_service.hpp"

namespace quarn::common {

// Watches the folder listings that extensions ask the consoles for and reports, per console, whether a long
// listing is in progress (loading) or over (not loading), so that the application can show a banner while
// Finder lists a large tree.
//
// Rules, per console:
// - A folder's listing is unfinished from a page that announces a next page, or from a failed page (the
//   extension asks again), until a last page of that folder arrives.
// - An episode begins with the first page or failure that leaves the console with an unfinished listing.
//   When the console still has one `showAfter` later, it is reported loading.
// - The episode ends when every unfinished listing of the console got its last page, when `idleTimeout`
//   passes without a page or failure of the console (the extension stopped asking), or when the console's
//   extension connection is lost. A console reported loading is then reported not loading; one whose
//   episode ended before `showAfter` is never reported, so short listings show nothing.
// - Reports alternate per console: loading, then not loading, never the same value twice in a row.
//
// Thread-safe: pages arrive on any thread. Time runs on the TimerService given (virtual in tests). Reports
// are delivered in the order they were decided, one at a time, outside the monitor's lock, on the thread
// whose page or timer decided them (or on a thread then delivering earlier reports); the callback must be
// short, must not throw and must not call the monitor. After the monitor is destroyed no new report is
// decided; one already being delivered may still arrive.
class FolderEnumerationMonitor {
  public:
    using LoadingCallback = std::function<void(const std::string& consoleId, bool loading)>;

    // A summary of one page of a folder listing. A listing page is a JSON object with an "items" array; a
    // non-empty "cursor" text announces that more pages follow (absent, null or "" on the last page), as the
    // console protocol's children listing answers:
    //   {"items":[{"fileId":"f1","name":"a.txt"}],"cursor":"c2"}
    struct Page {
        std::size_t itemCount = 0;
        bool hasMore = false;

        // The page a listing answer's body holds, or none when the body is not a listing page.
        static std::optional<Page> fromResponseData(std::string_view responseData);

        bool operator==(const Page&) const = default;
    };

    FolderEnumerationMonitor(runtime::Duration showAfter, runtime::Duration idleTimeout,
                             runtime::TimerService& timers);
    ~FolderEnumerationMonitor();
    FolderEnumerationMonitor(const FolderEnumerationMonitor&) = delete;
    FolderEnumerationMonitor& operator=(const FolderEnumerationMonitor&) = delete;

    // The callback reports go to; an empty one drops them. Replaces the previous one.
    void setOnFolderLoadingChange(LoadingCallback callback);

    // A listing of folder `fileId` of the console gave `page` / failed (an error status, a body that is no
    // listing page, or no answer at all).
    void pageReceived(const std::string& consoleId, const std::string& fileId, const Page& page);
    void pageFailed(const std::string& consoleId, const std::string& fileId);
    // The extension connection of the console ended: its episode ends. None (no console known for the
    // connection) changes nothing.
    void connectionLost(const std::optional<std::string>& consoleId);

    runtime::Duration showAfter() const { return showAfter_; }
    runtime::Duration idleTimeout() const { return idleTimeout_; }

  private:
    class Core;

    runtime::Duration showAfter_;
    runtime::Duration idleTimeout_;
    std::shared_ptr<Core> core_;
};

}  // namespace quarn::common
