/*
 * Keeps inotify watches on folders and reports what they see under paths relative to the tree. Two
 * maps, descriptor to folder and folder to descriptor, mirror each other, so add(), remove(),
 * moved() and forget() edit them together. take() empties the queue without blocking and names
 * each record by the maps as they stand then, so a move has to be told through moved() before
 * later records resolve to the new path. wait() sleeps on the queue and on an eventfd that
 * interrupt() writes.
 */
#include "sim_folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quarn::tools {
namespace {

// The last two flags restrict what may be watched rather than name events: a path that is a file
// or a symbolic link makes add() fail.
constexpr std::uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The slash keeps siblings apart: "a/b" lies under "a", "ab" does not.
bool underFolder(const std::string& path, const std::string& folder) {
    return path == folder || folder.empty() || path.starts_with(folder + "/");
}

}  // namespace

SimFolderWatch::SimFolderWatch(std::filesystem::path root)
    : root_(std::move(root)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

bool SimFolderWatch::add(const std::string& folder) {
    if (!usable()) {
        return false;
    }
    const auto path = folder.empty() ? root_ : root_ / folder;
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kWatchedEvents);
    if (wd < 0) {
        return false;
    }
    // inotify returns the same descriptor for a directory it already watches, so a known
    // descriptor under another path means a renamed folder, whose old path is dropped.
    const auto known = folderOf_.find(wd);
    if (known != folderOf_.end() && known->second != folder) {
        const auto previous = watchOf_.find(known->second);
        if (previous != watchOf_.end() && previous->second == wd) {
            watchOf_.erase(previous);
        }
    }
    // The path now leads to another directory; late records of the old descriptor must no longer
    // resolve to it.
    const auto replaced = watchOf_.find(folder);
    if (replaced != watchOf_.end() && replaced->second != wd) {
        folderOf_.erase(replaced->second);
    }
    folderOf_[wd] = folder;
    watchOf_[folder] = wd;
    return true;
}

void SimFolderWatch::remove(const std::string& folder) {
    const auto found = watchOf_.find(folder);
    if (found == watchOf_.end()) {
        return;
    }
    const int wd = found->second;
    watchOf_.erase(found);
    folderOf_.erase(wd);
    ::inotify_rm_watch(inotify_.get(), wd);
}

void SimFolderWatch::moved(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moving;
    // Names such as "a-b" sort between "a" and "a/x", so the scan runs over the plain prefix and
    // filters inside.
    for (auto it = watchOf_.lower_bound(from); it != watchOf_.end() && it->first.starts_with(from); ++it) {
        if (underFolder(it->first, from)) {
            moving.emplace_back(it->first, it->second);
        }
    }
    // The old keys all go before new ones are written, so that no new entry is erased.
    for (const auto& [folder, wd] : moving) {
        watchOf_.erase(folder);
    }
    for (const auto& [folder, wd] : moving) {
        const auto now = to + folder.substr(from.size());
        folderOf_[wd] = now;
        watchOf_[now] = wd;
    }
}

void SimFolderWatch::forget(int wd) {
    const auto found = folderOf_.find(wd);
    if (found == folderOf_.end()) {
        return;
    }
    const auto watch = watchOf_.find(found->second);
    // The path may have been given a newer descriptor since; that entry stays.
    if (watch != watchOf_.end() && watch->second == wd) {
        watchOf_.erase(watch);
    }
    folderOf_.erase(found);
}

std::vector<SimFolderWatch::Event> SimFolderWatch::take() {
    std::vector<Event> events;
    if (!usable()) {
        return events;
    }
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const auto got = ::read(inotify_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event header;
            std::memcpy(&header, buffer + at, sizeof header);
            const char* name = buffer + at + sizeof(inotify_event);
            // The length counts the zero padding after the name, hence strnlen() below.
            at += sizeof(inotify_event) + header.len;
            // An overflow record belongs to no watch, so it is tested before the lookup.
            if ((header.mask & IN_Q_OVERFLOW) != 0) {
                events.push_back({Event::Kind::overflow, {}, {}});
                continue;
            }
            if ((header.mask & IN_IGNORED) != 0) {
                forget(header.wd);
                continue;
            }
            const auto folder = folderOf_.find(header.wd);
            if (folder == folderOf_.end()) {
                continue;
            }
            Event event;
            event.folder = folder->second;
            if (header.len > 0) {
                event.name = std::string(name, ::strnlen(name, header.len));
                event.kind = (header.mask & kEntryEvents) != 0 ? Event::Kind::entries : Event::Kind::entry;
            } else if ((header.mask & IN_ATTRIB) != 0) {
                event.kind = Event::Kind::folder;
            } else {
                continue;
            }
            events.push_back(std::move(event));
        }
    }
    return events;
}

bool SimFolderWatch::wait() {
    if (!usable()) {
        return false;
    }
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // The eventfd is not read here, so one interrupt() ends later waits too, even with events
        // queued.
        return (fds[0].revents & POLLIN) == 0;
    }
}

void SimFolderWatch::interrupt() {
    if (wake_.isOpen()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    }
}

}  // namespace quarn::tools
