/*
 * Keeps one entry per console id, holding the enabled credential and the last rejection, and
 * answers by comparing credentials with them. answer() makes the decision without changing
 * anything; use() also acts on it and isBlocked() only looks. didEnable() has to come before
 * authRejected() for a rejection to be recorded, because the enabled credential is the one blamed.
 */
#include "common/network/lan_credential_gate.hpp"

namespace quarn::common {

LanCredentialGate::Use LanCredentialGate::answer(const LANUserToken& credential,
                                                 const std::string& consoleId) const {
    // find() keeps a mere question from creating an entry.
    const auto found = consoles_.find(consoleId);
    if (found == consoles_.end() || !found->second.rejected) {
        return Use::allowed;
    }
    const auto& rejection = *found->second.rejected;
    if (rejection.credential != credential) {
        return Use::changedSinceRejection;
    }
    // The bound is inclusive: at 14:59 after the rejection the credential is blocked, at exactly
    // 15:00 it is usable.
    return now_() - rejection.at >= cooldown ? Use::cooldownOver : Use::blocked;
}

LanCredentialGate::Use LanCredentialGate::use(const LANUserToken& credential, const std::string& consoleId) {
    const Use result = answer(credential, consoleId);
    // Each of these results is given once per rejection: with the record gone, the next call
    // answers allowed.
    if (result == Use::changedSinceRejection || result == Use::cooldownOver) {
        consoles_[consoleId].rejected.reset();
    }
    return result;
}

bool LanCredentialGate::isBlocked(const LANUserToken& credential, const std::string& consoleId) const {
    return answer(credential, consoleId) == Use::blocked;
}

bool LanCredentialGate::needsReenable(const LANUserToken& current, const std::string& consoleId) const {
    const auto found = consoles_.find(consoleId);
    return found == consoles_.end() || found->second.enabled != current;
}

void LanCredentialGate::didEnable(const LANUserToken& credential, const std::string& consoleId) {
    consoles_[consoleId].enabled = credential;
}

void LanCredentialGate::didDisable(const std::string& consoleId) {
    if (const auto found = consoles_.find(consoleId); found != consoles_.end()) {
        found->second.enabled.reset();
    }
}

LanCredentialGate::AuthRejection LanCredentialGate::authRejected(const std::string& consoleId,
                                                                 const std::optional<LANUserToken>& current) {
    auto& console = consoles_[consoleId];
    // An empty optional differs from a filled one, so a present credential with none enabled is
    // also newerCredential.
    if (current && current != console.enabled) {
        return AuthRejection::newerCredential;
    }
    // A repeated rejection of the same credential keeps the first time, so it does not prolong the
    // cooldown.
    if (!console.enabled || (console.rejected && console.rejected->credential == *console.enabled)) {
        return AuthRejection::noAction;
    }
    console.rejected = Rejection{*console.enabled, now_()};
    return AuthRejection::rejected;
}

}  // namespace quarn::common
