#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/service/quarn_types.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::common {

// Knows, per console, which LAN credential is enabled and which one the console rejected (and when), and
// answers whether a console's current credential may be used on the LAN.
//
// Rules:
// - use(credential): no rejection recorded: allowed. A credential other than the rejected one:
//   changedSinceRejection. The rejected one again, `cooldown` or more after the rejection: cooldownOver. Both
//   of these clear the rejection. Otherwise: blocked.
// - isBlocked(credential): whether use() would answer blocked; changes nothing.
// - needsReenable(current): the enabled credential is not `current` (none enabled counts as not current).
// - authRejected(current): `current` present and not the enabled one: newerCredential (the keychain moved
//   on). Otherwise the enabled one is in use: none, or already the rejected one: noAction; else it is
//   recorded as rejected now: rejected.
// - didEnable / didDisable record which credential is enabled; a rejection outlives them.
//
// Time is read from `now`, a monotonic clock (the TimerService's): the cooldown is a duration, so a wall
// clock set back (as users do after a clock-skew alert) does not stretch it. A plain value owned by its one
// user, which serialises the calls; not thread-safe.
class LanCredentialGate {
  public:
    using Now = std::function<runtime::SteadyTime()>;

    enum class Use { allowed, blocked, changedSinceRejection, cooldownOver };
    enum class AuthRejection { noAction, newerCredential, rejected };

    static constexpr std::chrono::minutes cooldown{15};

    explicit LanCredentialGate(Now now) : now_(std::move(now)) {}

    Use use(const LANUserToken& credential, const std::string& consoleId);
    bool isBlocked(const LANUserToken& credential, const std::string& consoleId) const;
    bool needsReenable(const LANUserToken& current, const std::string& consoleId) const;
    void didEnable(const LANUserToken& credential, const std::string& consoleId);
    void didDisable(const std::string& consoleId);
    AuthRejection authRejected(const std::string& consoleId, const std::optional<LANUserToken>& current);

  private:
    struct Rejection {
        LANUserToken credential;
        runtime::SteadyTime at;
    };
    struct Console {
        std::optional<LANUserToken> enabled;
        std::optional<Rejection> rejected;
    };

    Use answer(const LANUserToken& credential, const std::string& consoleId) const;

    Now now_;
    std::map<std::string, Console> consoles_;
};

}  // namespace quarn::common
