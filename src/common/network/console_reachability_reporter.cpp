/*
 * Tracks each console id through pending and unreachable and returns the posts each change calls
 * for; nothing here sends a post or starts a timer. The caller sleeps until the deadline that
 * lost() returned and then calls graceElapsed(), while recovered() or settle() can take the
 * console back first. The summary flag allUnreachable_ is derived from the known and unreachable
 * sets, so recovered(), graceElapsed() and settle() recompute it after changing them.
 */
#include "common/network/console_reachability_reporter.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

namespace quarn::common {

std::optional<runtime::WallTime> ConsoleReachabilityReporter::lost(const std::string& consoleId,
                                                                   runtime::WallTime at) {
    knownConsoles_.insert(consoleId);
    if (unreachableConsoles_.contains(consoleId)) {
        return std::nullopt;
    }
    // The first loss fixes the deadline: with a grace period of 10 s, losses at 0 s and 6 s both
    // answer 10 s, so a flapping connection cannot keep postponing its report.
    const auto pending = pendingDeadlines_.find(consoleId);
    if (pending != pendingDeadlines_.end()) {
        return pending->second;
    }
    // The grace period is held in floating-point seconds; the cast brings it to WallTime's own
    // duration so that the sum is a WallTime again.
    const auto deadline = at + std::chrono::duration_cast<runtime::WallTime::duration>(gracePeriod_);
    pendingDeadlines_[consoleId] = deadline;
    return deadline;
}

std::vector<ConsoleReachabilityReporter::Post> ConsoleReachabilityReporter::recovered(
    const std::string& consoleId) {
    pendingDeadlines_.erase(consoleId);
    std::vector<Post> posts;
    // erase() returns the number of ids removed, so a console that was only pending, or is not
    // held at all, yields an empty list.
    if (unreachableConsoles_.erase(consoleId) > 0) {
        // The flag must be read before the recomputation below, while it still describes the state
        // before this recovery.
        if (allUnreachable_) {
            posts.push_back(Post::connectionType(true));
        }
        posts.push_back(Post::reachability(consoleId, true));
    }
    recomputeAllUnreachable();
    return posts;
}

std::vector<ConsoleReachabilityReporter::Post> ConsoleReachabilityReporter::graceElapsed(
    const std::string& consoleId, runtime::WallTime /*at*/) {
    // A sleep that ends after the console has recovered finds no entry here and stays silent.
    const auto pending = pendingDeadlines_.find(consoleId);
    if (pending == pendingDeadlines_.end()) {
        return {};
    }
    pendingDeadlines_.erase(pending);
    unreachableConsoles_.insert(consoleId);
    owedReachable_.erase(consoleId);
    // Comparing the flag before and after limits the connection type post to the moment it turns
    // true. With A and B known and A already unreachable, B's elapsed grace gives reachability(B,
    // false), then connectionType(false).
    const bool wasAllUnreachable = allUnreachable_;
    recomputeAllUnreachable();
    std::vector<Post> posts{Post::reachability(consoleId, false)};
    if (allUnreachable_ && !wasAllUnreachable) {
        posts.push_back(Post::connectionType(false));
    }
    return posts;
}

void ConsoleReachabilityReporter::settle(const std::set<std::string>& dialled,
                                         const std::map<std::string, runtime::WallTime>& verifiedAt,
                                         const std::set<std::string>& failed, runtime::WallTime now) {
    // Rebuilt before anything else, because the pruning further down drops whatever is not in this
    // set.
    knownConsoles_.clear();
    knownConsoles_.insert(dialled.begin(), dialled.end());
    knownConsoles_.insert(failed.begin(), failed.end());
    for (const auto& [consoleId, at] : verifiedAt) {
        knownConsoles_.insert(consoleId);
        pendingDeadlines_.erase(consoleId);
        if (unreachableConsoles_.erase(consoleId) > 0) {
            owedReachable_.insert(consoleId);
        }
    }
    for (const auto& consoleId : failed) {
        // A console that is in both arguments counts as verified, so a failed attempt beside a
        // successful one starts no grace period.
        if (!verifiedAt.contains(consoleId)) {
            // The returned deadline is dropped here; it stays readable through pendingDeadlines().
            lost(consoleId, now);
        }
    }
    std::erase_if(pendingDeadlines_,
                  [&](const auto& entry) { return !knownConsoles_.contains(entry.first); });
    std::erase_if(unreachableConsoles_, [&](const auto& id) { return !knownConsoles_.contains(id); });
    std::erase_if(owedReachable_, [&](const auto& id) { return !knownConsoles_.contains(id); });
    recomputeAllUnreachable();
}

std::vector<ConsoleReachabilityReporter::Post> ConsoleReachabilityReporter::repeatPosts() {
    std::vector<Post> posts;
    for (const auto& consoleId : unreachableConsoles_) {
        posts.push_back(Post::reachability(consoleId, false));
    }
    for (const auto& consoleId : owedReachable_) {
        posts.push_back(Post::reachability(consoleId, true));
    }
    // Without this, the next call would announce the same recoveries again, whereas the
    // unreachable ones are meant to repeat.
    owedReachable_.clear();
    return posts;
}

void ConsoleReachabilityReporter::recomputeAllUnreachable() {
    // std::all_of is true for an empty range, so without the first test having no known console
    // would count as all being unreachable.
    allUnreachable_ = !knownConsoles_.empty() &&
                      std::all_of(knownConsoles_.begin(), knownConsoles_.end(),
                                  [&](const std::string& id) { return unreachableConsoles_.contains(id); });
}

std::ostream& operator<<(std::ostream& out, const ConsoleReachabilityReporter::Post& post) {
    if (post.kind == ConsoleReachabilityReporter::Post::Kind::connectionType) {
        return out << "connectionType(" << (post.flag ? "true" : "false") << ")";
    }
    return out << "reachability(" << post.consoleId << ", " << (post.flag ? "true" : "false") << ")";
}

std::string describe(const std::vector<ConsoleReachabilityReporter::Post>& posts) {
    std::ostringstream out;
    out << "[";
    for (std::size_t index = 0; index < posts.size(); ++index) {
        out << (index == 0 ? "" : ", ") << posts[index];
    }
    out << "]";
    return out.str();
}

}  // namespace quarn::common
