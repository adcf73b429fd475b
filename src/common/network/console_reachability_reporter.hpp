#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/wall_clock.hpp"

namespace quarn::common {

// Decides when a console that went offline is reported unreachable to the identity app: only after a grace
// period, so that short outages stay silent. A value type, used on one thread.
//
// Rules:
// - lost(): a console neither pending nor reported unreachable becomes pending with the deadline `at` plus
// the
//   grace period, which is answered. A console already pending answers its deadline unchanged; one already
//   reported unreachable answers none.
// - graceElapsed(): a pending console is reported unreachable: it leaves the pending consoles, joins
//   unreachableConsoles, and the answer is its reachability post (false), followed by the connection type
//   "none" when this made every known console unreachable. A console that is not pending answers nothing.
//   The time given is not compared with the deadline: the caller calls it once its own sleep to the deadline
//   has ended on the monotonic clock, and a wall clock set back meanwhile must not swallow the report.
// - recovered(): the console leaves the pending consoles; when it had been reported unreachable it leaves
// those
//   too and the answer is its reachability post (true), preceded by the connection type "current" when every
//   known console had been unreachable.
// - settle(): after a connection pass. The consoles verified in the pass are reachable, without posts of its
//   own: a verified console that had been reported unreachable leaves unreachableConsoles and owes one
//   reachability post (true), which the next repeatPosts() gives (a console that was only pending owes
//   nothing: it was never reported). The failed ones that were not verified count as lost at `now` (pending
//   unless already pending or unreachable). The known consoles become those of the three arguments: what the
//   reporter held of any other console, an owed post included, is dropped. allUnreachable is recomputed.
// - repeatPosts(): one reachability post (false) for each console reported unreachable, in id order, then one
//   reachability post (true) for each console that owes one, in id order; the owed posts are given once.
//   A console reported unreachable again (graceElapsed) before its owed post went out owes nothing any more.
class ConsoleReachabilityReporter {
  public:
    struct Post {
        enum class Kind { connectionType, reachability };
        Kind kind = Kind::connectionType;
        // connectionType: true for the current connection type, false for "none".
        // reachability: whether the console is reachable.
        bool flag = false;
        std::string consoleId;

        static Post connectionType(bool current) { return Post{Kind::connectionType, current, {}}; }
        static Post reachability(std::string consoleId, bool reachable) {
            return Post{Kind::reachability, reachable, std::move(consoleId)};
        }
        bool operator==(const Post&) const = default;
    };

    explicit ConsoleReachabilityReporter(std::chrono::duration<double> gracePeriod)
        : gracePeriod_(gracePeriod) {}

    std::chrono::duration<double> gracePeriod() const { return gracePeriod_; }

    std::optional<runtime::WallTime> lost(const std::string& consoleId, runtime::WallTime at);
    std::vector<Post> recovered(const std::string& consoleId);
    std::vector<Post> graceElapsed(const std::string& consoleId, runtime::WallTime at);
    void settle(const std::set<std::string>& dialled,
                const std::map<std::string, runtime::WallTime>& verifiedAt,
                const std::set<std::string>& failed, runtime::WallTime now);
    std::vector<Post> repeatPosts();

    const std::map<std::string, runtime::WallTime>& pendingDeadlines() const { return pendingDeadlines_; }
    const std::set<std::string>& unreachableConsoles() const { return unreachableConsoles_; }
    bool allUnreachable() const { return allUnreachable_; }

  private:
    void recomputeAllUnreachable();

    std::chrono::duration<double> gracePeriod_;
    std::map<std::string, runtime::WallTime> pendingDeadlines_;
    std::set<std::string> unreachableConsoles_;
    std::set<std::string> knownConsoles_;
    // Verified again by settle() after being reported unreachable: a reachability post (true) is due.
    std::set<std::string> owedReachable_;
    bool allUnreachable_ = false;
};

// "connectionType(true)", "reachability(console-1, false)"; a list as "[a, b]".
std::ostream& operator<<(std::ostream& out, const ConsoleReachabilityReporter::Post& post);
std::string describe(const std::vector<ConsoleReachabilityReporter::Post>& posts);

}  // namespace quarn::common
