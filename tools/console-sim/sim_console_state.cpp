#include "sim_console_state.hpp"

#include <random>
#include <stdexcept>

namespace quarn::tools {
namespace {

// Returns a reference into the command, so it must not outlive it. A member that is present but
// null is found here and fails later, in the caller's type check.
const nlohmann::json& member(const nlohmann::json& command, const char* name) {
    const auto found = command.find(name);
    if (found == command.end()) {
        throw std::invalid_argument(std::string("the command needs \"") + name + "\"");
    }
    return *found;
}

// Accepts JSON true and false alone; 1 or "true" throws rather than being converted.
bool flag(const nlohmann::json& command, const char* name) {
    const auto& value = member(command, name);
    if (!value.is_boolean()) {
        throw std::invalid_argument(std::string("\"") + name + "\" must be true or false");
    }
    return value.get<bool>();
}

// Refuses fractions and also 3.0, which the JSON library holds as a floating-point number.
// Narrowing to a smaller type is left to the caller.
std::int64_t integer(const nlohmann::json& command, const char* name) {
    const auto& value = member(command, name);
    if (!value.is_number_integer()) {
        throw std::invalid_argument(std::string("\"") + name + "\" must be an integer");
    }
    return value.get<std::int64_t>();
}

std::string text(const nlohmann::json& command, const char* name) {
    const auto& value = member(command, name);
    if (!value.is_string()) {
        throw std::invalid_argument(std::string("\"") + name + "\" must be a text");
    }
    return value.get<std::string>();
}

// Matching is exact and case-sensitive, and any other word throws, so a typing error cannot fall
// back to normal.
SimConsoleState::Mode mode(const nlohmann::json& command) {
    const auto value = text(command, "mode");
    if (value == "normal") {
        return SimConsoleState::Mode::normal;
    }
    if (value == "absent") {
        return SimConsoleState::Mode::absent;
    }
    if (value == "disabled") {
        return SimConsoleState::Mode::disabled;
    }
    throw std::invalid_argument("\"mode\" must be normal, absent or disabled");
}

// Builds 16 characters from an alphabet without l, I, O, 0 and 1, which are easily misread. The
// generator is seeded once per thread, so threads share no generator state and need no lock for
// it.
std::string randomToken() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kDigits[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // The array's size includes the closing NUL; subtracting 1 keeps the index on the 57
        // visible characters, 0 to 56.
        out += kDigits[generator() % (sizeof kDigits - 1)];
    }
    return out;
}

}  // namespace

// A link without an expiry still carries "expiresAt", as null, so the set of keys is the same for
// each link. Of the password, just its presence is shown.
nlohmann::json SimShareLink::toJson() const {
    return {{"id", id},
            {"shareType", "public"},
            {"token", token},
            {"fileId", fileId},
            {"expiresAt", expiresAt ? nlohmann::json(*expiresAt) : nlohmann::json(nullptr)},
            {"accessLimit", accessLimit},
            {"hasPassword", hasPassword}};
}

// Each branch reads and checks its values before it assigns them, so a command that throws leaves
// the state as it was. This holds for the map entries too: the right side of an assignment is
// evaluated first, and text() runs before operator[] could insert a key.
void SimConsoleState::apply(const nlohmann::json& command) {
    if (!command.is_object()) {
        throw std::invalid_argument("a command is a JSON object");
    }
    const auto name = text(command, "command");
    std::lock_guard lock(mutex_);
    if (name == "admin") {
        adminEnabled_ = flag(command, "enabled");
    } else if (name == "token") {
        token_ = text(command, "token");
    } else if (name == "lanCredential") {
        lanCredential_ = std::make_pair(text(command, "user"), text(command, "token"));
    } else if (name == "settings") {
        settingsMode_ = mode(command);
    } else if (name == "fileApi") {
        fileApiMode_ = mode(command);
    } else if (name == "notReady") {
        notReady_ = static_cast<int>(integer(command, "count"));
    } else if (name == "fault") {
        // Built up locally and stored at the end, so a bad optional member cannot leave a
        // half-made fault on the route.
        SimFault fault;
        fault.status = static_cast<int>(integer(command, "status"));
        if (command.contains("body")) {
            // A text is used as it stands, which allows bodies that are not JSON; any other value
            // is serialised, so {"a": 1} becomes the body {"a":1}.
            fault.body =
                command["body"].is_string() ? command["body"].get<std::string>() : command["body"].dump();
        }
        if (command.contains("count")) {
            fault.remaining = static_cast<int>(integer(command, "count"));
        }
        if (command.contains("truncated")) {
            fault.truncated = flag(command, "truncated");
        }
        if (command.contains("framing")) {
            const auto framing = simFramingNamed(text(command, "framing"));
            if (!framing) {
                throw std::invalid_argument("\"framing\" must be normal, close, http10, untilClose or drop");
            }
            fault.framing = *framing;
        }
        // Replaces an earlier fault of the same route whole, including what was left of its count.
        faults_[text(command, "route")] = fault;
    } else if (name == "clearFaults") {
        // Faults, delays and the stall go together; the not-ready count, the modes and the on/off
        // switches keep their values.
        faults_.clear();
        delays_.clear();
        stallContentAfter_.reset();
    } else if (name == "delay") {
        delays_[text(command, "route")] = static_cast<int>(integer(command, "milliseconds"));
    } else if (name == "stallContent") {
        const auto after = integer(command, "afterBytes");
        // A negative number removes the stall, while 0 is kept as a real limit of zero bytes.
        stallContentAfter_ = after < 0 ? std::nullopt : std::optional<std::int64_t>(after);
    } else if (name == "refuseEvents") {
        refuseEvents_ = flag(command, "enabled");
    } else if (name == "relay") {
        relayDown_ = flag(command, "down");
    } else if (name == "shareLinks") {
        shareLinksEnabled_ = flag(command, "enabled");
    } else if (name == "storage") {
        storageMissing_ = flag(command, "missing");
    } else if (name == "refuseUploads") {
        refuseUploads_ = flag(command, "enabled");
    } else if (name == "quota") {
        quotaLimits_[text(command, "quarn")] = static_cast<std::uint64_t>(integer(command, "limit"));
    } else if (name == "pools") {
        const auto& pools = member(command, "pools");
        if (!pools.is_array()) {
            throw std::invalid_argument("\"pools\" must be an array");
        }
        // Stored as given: the array's elements are not checked, so a wrong one shows up where the
        // pools are read.
        pools_ = pools;
    } else {
        throw std::invalid_argument("unknown command \"" + name + "\"");
    }
}

bool SimConsoleState::adminEnabled() const {
    std::lock_guard lock(mutex_);
    return adminEnabled_;
}

// User and token are copied under one lock, so a caller cannot see the user of one command with
// the token of another.
std::optional<std::pair<std::string, std::string>> SimConsoleState::lanCredential() const {
    std::lock_guard lock(mutex_);
    return lanCredential_;
}

std::optional<std::string> SimConsoleState::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

SimConsoleState::Mode SimConsoleState::settingsMode() const {
    std::lock_guard lock(mutex_);
    return settingsMode_;
}

SimConsoleState::Mode SimConsoleState::fileApiMode() const {
    std::lock_guard lock(mutex_);
    return fileApiMode_;
}

// Testing and counting down are one locked step, so a count of 3 gives true exactly three times
// even when requests arrive together. Zero or a negative count refuses nothing.
bool SimConsoleState::takeNotReady() {
    std::lock_guard lock(mutex_);
    if (notReady_ <= 0) {
        return false;
    }
    --notReady_;
    return true;
}

std::optional<SimFault> SimConsoleState::takeFault(const std::string& route) {
    std::lock_guard lock(mutex_);
    const auto found = faults_.find(route);
    if (found == faults_.end()) {
        return std::nullopt;
    }
    // Copied before the count changes, because the erase below invalidates the iterator. With a
    // count of 2, the first call returns the fault with remaining 2 and leaves 1, the second
    // returns it with 1 and erases it, and the third finds none. A fault without a count is never
    // erased here.
    SimFault fault = found->second;
    if (found->second.remaining && --*found->second.remaining <= 0) {
        faults_.erase(found);
    }
    return fault;
}

// No entry and a negative entry differ: the first means no scripted delay, the second is passed on
// unchanged.
std::optional<int> SimConsoleState::delay(const std::string& route) const {
    std::lock_guard lock(mutex_);
    const auto found = delays_.find(route);
    return found != delays_.end() ? std::optional<int>(found->second) : std::nullopt;
}

std::optional<std::int64_t> SimConsoleState::stallContentAfter() const {
    std::lock_guard lock(mutex_);
    return stallContentAfter_;
}

bool SimConsoleState::refuseEvents() const {
    std::lock_guard lock(mutex_);
    return refuseEvents_;
}

bool SimConsoleState::relayDown() const {
    std::lock_guard lock(mutex_);
    return relayDown_;
}

bool SimConsoleState::shareLinksEnabled() const {
    std::lock_guard lock(mutex_);
    return shareLinksEnabled_;
}

bool SimConsoleState::storageMissing() const {
    std::lock_guard lock(mutex_);
    return storageMissing_;
}

bool SimConsoleState::refuseUploads() const {
    std::lock_guard lock(mutex_);
    return refuseUploads_;
}

std::uint64_t SimConsoleState::quotaLimit(const std::string& quarnName) const {
    std::lock_guard lock(mutex_);
    const auto found = quotaLimits_.find(quarnName);
    return found != quotaLimits_.end() ? found->second : 0;
}

nlohmann::json SimConsoleState::pools() const {
    std::lock_guard lock(mutex_);
    return pools_;
}

// Walks all links, in the text order of their ids, so "link-10" comes before "link-2". The results
// are copies and do not follow later updates.
std::vector<SimShareLink> SimConsoleState::linksOf(const std::string& fileId) const {
    std::lock_guard lock(mutex_);
    std::vector<SimShareLink> found;
    for (const auto& [id, link] : links_) {
        if (link.fileId == fileId) {
            found.push_back(link);
        }
    }
    return found;
}

std::optional<SimShareLink> SimConsoleState::link(const std::string& linkId) const {
    std::lock_guard lock(mutex_);
    const auto found = links_.find(linkId);
    return found != links_.end() ? std::optional<SimShareLink>(found->second) : std::nullopt;
}

std::optional<SimShareLink> SimConsoleState::addLink(const std::string& fileId,
                                                     const nlohmann::json& params) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, existing] : links_) {
        if (existing.fileId == fileId) {
            return std::nullopt;
        }
    }
    SimShareLink link;
    // The number rises with each link made and is not taken back on removal, so an id is not
    // reused. A refused create returns earlier and uses none.
    link.id = "link-" + std::to_string(nextLink_++);
    link.token = randomToken();
    link.fileId = fileId;
    // Unlike in apply(), a member of the wrong type is ignored and the field keeps its default.
    if (params.contains("expiresAt") && params["expiresAt"].is_string()) {
        link.expiresAt = params["expiresAt"].get<std::string>();
    }
    if (params.contains("accessLimit") && params["accessLimit"].is_number_integer()) {
        link.accessLimit = params["accessLimit"].get<std::int64_t>();
    }
    // The password itself is not kept, and an empty one counts as none.
    link.hasPassword = params.contains("password") && params["password"].is_string() &&
                       !params["password"].get<std::string>().empty();
    links_[link.id] = link;
    return link;
}

// Changes just the members given with the expected type; id, token and file stay the same. An
// unknown id gives none and creates nothing.
std::optional<SimShareLink> SimConsoleState::updateLink(const std::string& linkId,
                                                        const nlohmann::json& params) {
    std::lock_guard lock(mutex_);
    const auto found = links_.find(linkId);
    if (found == links_.end()) {
        return std::nullopt;
    }
    // A reference into the map, so the assignments below change the stored link; the return then
    // copies it while the lock is still held.
    auto& link = found->second;
    if (params.contains("expiresAt") && params["expiresAt"].is_string()) {
        link.expiresAt = params["expiresAt"].get<std::string>();
    }
    if (params.contains("accessLimit") && params["accessLimit"].is_number_integer()) {
        link.accessLimit = params["accessLimit"].get<std::int64_t>();
    }
    if (params.contains("password") && params["password"].is_string()) {
        // An empty text takes the password away, whereas leaving the member out keeps the present
        // setting.
        link.hasPassword = !params["password"].get<std::string>().empty();
    }
    return link;
}

// True when the link existed, so a second removal of the same id gives false.
bool SimConsoleState::removeLink(const std::string& linkId) {
    std::lock_guard lock(mutex_);
    return links_.erase(linkId) > 0;
}

}  // namespace quarn::tools
