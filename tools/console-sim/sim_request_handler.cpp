/*
 * Answers the requests of the simulated console. authorize() checks a request head and cuts the
 * relay prefix off its target, scripted() applies a delay or fault set for the route, and handle()
 * picks the method by route name. File routes first pass the file API mode and a rescan, so their
 * methods start from a current index. Creating, deleting and uploading change the folder on disk,
 * then rescan and answer from the index, while renames and moves go through the tree so that ids
 * survive. Malformed query parameters travel as std::invalid_argument up to handle().
 */
#include "sim_request_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "common/ipc/base64.hpp"
#include "sim_byte_range.hpp"

namespace quarn::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// With as_tuple a cancelled timer hands its error code back as a value; plain use_awaitable would
// throw, and cancelling is the normal way to wake the wait in changes().
constexpr auto kTimerTuple = asio::as_tuple(asio::use_awaitable);
// 64 MiB, or 67,108,864 bytes; content() passes it on when it resolves a Range field.
constexpr std::uint64_t kMaxRangeBytes = 64ull << 20;

// The name is appended to a folder's path as one component: a slash or ".." would lead elsewhere,
// and a zero byte would cut the path short in the system calls. Names starting with ".upload-" are
// refused too.
bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && !name.starts_with(".upload-");
}

// Gives the tag without its quotes, so "abc" in quotes compares equal to a bare abc. No field
// gives nullopt, which the callers take as no condition at all.
std::optional<std::string> ifMatch(const SimRequestHead& header) {
    const auto found = header.find(http::field::if_match);
    if (found == header.end()) {
        return std::nullopt;
    }
    std::string value(found->value());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// "Bearer <token>", the scheme in any case, one or more spaces before the token.
bool bearerMatches(std::string_view value, std::string_view token) {
    constexpr std::string_view kScheme = "bearer";
    // The length test has to come first, since the character after the six of the scheme is read
    // next.
    if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ' ||
        !beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    auto credentials = value.substr(kScheme.size());
    while (!credentials.empty() && credentials.front() == ' ') {
        credentials.remove_prefix(1);
    }
    return credentials == token;
}

const std::string kPng = [] {
    // A 1x1 transparent PNG.
    const unsigned char bytes[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
        0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    // The length is passed because the data holds zero bytes, at the first of which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

// The LAN credential header value the console accepts: the one set by command, else the configured one.
std::string lanCredentialText(const SimConsoleState& state, const ConsoleSimConfig& config) {
    // User and token come as a pair from one source: a credential set by command replaces both
    // configured values.
    const auto set = state.lanCredential();
    return common::Base64::encode(set ? set->first + ":" + set->second
                                      : config.lanUser + ":" + config.lanToken);
}

nlohmann::json itemsJson(const std::vector<SimItem>& items) {
    // Starting from array() makes an empty listing come out as [] and not as null.
    auto list = nlohmann::json::array();
    for (const auto& item : items) {
        list.push_back(item.toJson());
    }
    return list;
}

}  // namespace

SimRequestHandler::SimRequestHandler(const ConsoleSimConfig& config, SimConsoleState& state,
                                     SimFileTree& tree, const std::atomic<bool>& stopped)
    : config_(config), state_(state), tree_(tree), stopped_(stopped) {}

// An empty result lets the request go on. For a relayed request the target is rewritten in place,
// so the caller must route by the changed value: "/consoles/abc/v1/root?x=1" becomes
// "/v1/root?x=1".
std::optional<SimAnswer> SimRequestHandler::authorize(const SimRequestHead& header, bool relay,
                                                      std::string& target) const {
    if (relay) {
        const std::string prefix = "/consoles/";
        if (!target.starts_with(prefix)) {
            return simRelayFault(http::status::bad_gateway, "no-console-named");
        }
        // Without a slash after the id, end is npos; the count is then far too large and substr()
        // cuts it to the rest of the target. "/consoles/abc" thus gives the id "abc" and, below,
        // the target "/".
        const auto end = target.find('/', prefix.size());
        const auto id = simPercentDecode(target.substr(prefix.size(), end - prefix.size()));
        // Tested before the id, so while the relay is down an unknown console is reported as
        // unreachable too.
        if (state_.relayDown()) {
            return simRelayFault(http::status::bad_gateway, "console-unreachable");
        }
        if (id != config_.consoleId) {
            return simRelayFault(http::status::bad_gateway, "unknown-console");
        }
        target = end == std::string::npos ? "/" : target.substr(end);
    }
    // The query is left out of the comparison. As the relay prefix is gone by now, the health
    // route is open without a token both directly and through the relay.
    const auto path = target.substr(0, target.find('?'));
    if (path == "/v1/health") {
        return std::nullopt;
    }
    const auto authorization = header.find(http::field::authorization);
    // A token held by the state takes the place of the configured one, which is then no longer
    // accepted.
    if (authorization == header.end() ||
        !bearerMatches(authorization->value(), state_.token().value_or(config_.token))) {
        return simErrorAnswer(http::status::unauthorized, "invalid_token");
    }
    // The second credential is asked for on direct connections alone. It is checked after the
    // token, so a request with both wrong is told invalid_token.
    if (!relay) {
        const auto credential = header.find("X-Quarn-Lan-Credential");
        if (credential == header.end() || credential->value() != lanCredentialText(state_, config_)) {
            return simErrorAnswer(http::status::unauthorized, "lan_credential_rejected");
        }
    }
    return std::nullopt;
}

// Runs the delay first and then the fault, so a route can be both slow and failing. An empty
// result means that the request is to be handled as usual.
asio::awaitable<std::optional<SimAnswer>> SimRequestHandler::scripted(const std::string& route) {
    if (const auto delay = state_.delay(route)) {
        // A negative delay stands for no answer at all; it returns before takeFault(), so a fault
        // set for the route is not taken.
        if (*delay < 0) {
            SimAnswer answer;
            answer.hang = true;
            co_return answer;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*delay));
        co_await timer.async_wait(kTimerTuple);
    }
    // Asked for after the wait, so a fault set while the request was being delayed still applies
    // to it.
    if (const auto fault = state_.takeFault(route)) {
        SimAnswer answer;
        answer.status = static_cast<http::status>(fault->status);
        answer.body = fault->body;
        answer.truncated = fault->truncated;
        answer.framing = fault->framing;
        co_return answer;
    }
    co_return std::nullopt;
}

// The routes that read parts[2] rely on the match having at least three parts, as the index is not
// checked; the upload route likewise needs body.upload to be set.
asio::awaitable<SimAnswer> SimRequestHandler::handle(const SimRequestHead& header, const SimRouteMatch& match,
                                                     SimRequestBody& body) {
    const auto& route = match.name;
    const auto& parts = match.parts;
    // The mode comes before takeNotReady(), so a request refused because the API is absent or
    // disabled does not use up a not-ready answer.
    if (isSimFileRoute(route)) {
        switch (state_.fileApiMode()) {
            case SimConsoleState::Mode::absent:
                co_return simErrorAnswer(http::status::not_found, "no_file_api");
            case SimConsoleState::Mode::disabled:
                co_return simJsonAnswer(http::status::forbidden,
                                        {{"error", "service_disabled"}, {"service", "desktopOnDemandSync"}});
            case SimConsoleState::Mode::normal:
                break;
        }
        if (state_.takeNotReady()) {
            co_return simErrorAnswer(http::status::service_unavailable, "sync_api_not_ready");
        }
        // Takes in what was changed on disk before this request, even where the watching thread
        // has not come to it yet.
        tree_.rescan();
    }
    // The try block spans the co_await of changes() as well: an exception thrown inside that
    // coroutine comes out at the co_await and is caught below.
    try {
        if (route == "session") {
            co_return simJsonAnswer(
                http::status::ok,
                {{"consoleId", config_.consoleId}, {"consoleName", config_.consoleName}, {"apiVersion", 1}});
        }
        if (route == "health") {
            co_return simJsonAnswer(http::status::ok, {{"consoleId", config_.consoleId}, {"apiVersion", 1}});
        }
        if (route == "rank") {
            // The rank is the text after the first dot of the anchor: "r1.42" gives "42", sent as
            // a string. One anchor is read for both fields, so they agree even if the tree changes
            // meanwhile.
            const auto anchor = tree_.anchor();
            co_return simJsonAnswer(http::status::ok,
                                    {{"anchor", anchor}, {"rank", anchor.substr(anchor.find('.') + 1)}});
        }
        if (route == "root") {
            co_return simJsonAnswer(http::status::ok, {{"items", itemsJson(tree_.children("root", false))}});
        }
        if (route == "settings") {
            co_return settings(parts[2]);
        }
        if (route == "changes") {
            co_return co_await changes(match.query);
        }
        if (route == "children") {
            co_return children(parts[2], match.query);
        }
        if (route == "item") {
            const auto item = tree_.item(parts[2]);
            co_return item ? simJsonAnswer(http::status::ok, item->toJson())
                           : simErrorAnswer(http::status::not_found, "no_such_item");
        }
        if (route == "thumbnail") {
            co_return thumbnail(parts[2]);
        }
        if (route == "create") {
            co_return createFolder(parts[2], body.text);
        }
        if (route == "modify") {
            co_return modify(parts[2], header, body.text);
        }
        if (route == "delete") {
            co_return remove(parts[2], header);
        }
        if (route == "content") {
            co_return content(parts[2], header);
        }
        if (route == "upload") {
            co_return upload(parts[2], header, match.query, *body.upload);
        }
        if (route == "quota") {
            co_return quota();
        }
        if (route == "pools") {
            co_return simJsonAnswer(http::status::ok, {{"pools", state_.pools()}});
        }
        if (route == "storage") {
            co_return storage();
        }
    } catch (const std::invalid_argument& parameter) {
        // The exception's text is the name of the bad parameter, which goes into the answer.
        co_return simBadParameter(parameter.what());
    }
    // A route name not compared above ends up here, and shareLinks() treats a name it does not
    // compare either as a link removal. A new route therefore needs its branch above this line.
    co_return shareLinks(route, parts, body.text);
}

SimAnswer SimRequestHandler::settings(const std::string& service) {
    // The mode is applied before the service name is looked at, so an absent or disabled service
    // is reported for whatever name was asked.
    switch (state_.settingsMode()) {
        case SimConsoleState::Mode::absent:
            return simErrorAnswer(http::status::not_found, "no_such_service");
        case SimConsoleState::Mode::disabled:
            return simJsonAnswer(http::status::forbidden,
                                 {{"error", "service_disabled"}, {"service", service}});
        case SimConsoleState::Mode::normal:
            break;
    }
    if (service != "desktopOnDemandSync") {
        return simErrorAnswer(http::status::not_found, "no_such_service");
    }
    return simJsonAnswer(http::status::ok, {{"data", {{"enable", state_.adminEnabled()}}}});
}

// Throws std::invalid_argument (naming the parameter) for a malformed limit or wait.
asio::awaitable<SimAnswer> SimRequestHandler::changes(const std::map<std::string, std::string>& query) {
    constexpr std::uint64_t kMaxPage = 1000;
    // A large limit is cut down rather than refused: limit=5000 is served as 1000, and no limit
    // gives 100. Both numbers are parsed before the anchor is looked at, so a malformed one is
    // reported first.
    const auto limit = std::min(simNumberParameter(query, "limit", 1, UINT64_MAX).value_or(100), kMaxPage);
    const auto wait = std::chrono::seconds(simNumberParameter(query, "wait", 0, 60).value_or(0));
    const auto anchor = query.find("anchor");
    if (anchor == query.end()) {
        co_return simErrorAnswer(http::status::bad_request, "anchor_required");
    }
    // The two failures get different statuses because the client must react differently: a
    // malformed anchor is its own error (400), an expired one means that it has to list the tree
    // afresh (410).
    switch (tree_.checkAnchor(anchor->second)) {
        case SimFileTree::AnchorState::malformed:
            co_return simErrorAnswer(http::status::bad_request, "bad_anchor");
        case SimFileTree::AnchorState::expired:
            co_return simErrorAnswer(http::status::gone, "anchor_expired");
        case SimFileTree::AnchorState::valid:
            break;
    }
    // Fixed once, so that wakes which bring no change do not lengthen the wait. Without a wait
    // parameter it is already reached when the loop is tested, and the first page is sent at once.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A change wakes the wait through the tree's signal (subscribed before the first look, so that none is
    // missed); without watches on the whole tree, the wait also looks again every 100 ms.
    const auto executor = co_await asio::this_coro::executor;
    // Shared so that the callback can hold it weakly: a wake that arrives after this coroutine has
    // ended finds no timer and does nothing.
    const auto timer = std::make_shared<asio::steady_timer>(executor);
    const auto subscription = tree_.onChange([executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        // The signal may come on the tree's watching thread, and a timer must not be used from two
        // threads at once, so the cancel is posted to the coroutine's executor.
        asio::post(executor, [weak] {
            if (const auto waiting = weak.lock()) {
                waiting->cancel();
            }
        });
    });
    auto page = tree_.changesAfter(anchor->second, static_cast<std::size_t>(limit));
    // When the time runs out with nothing changed, the loop ends and the empty page goes out as an
    // ordinary 200 answer.
    while (page.changes.empty() && std::chrono::steady_clock::now() < deadline && !stopped_) {
        timer->expires_at(tree_.watching() ? deadline
                                           : std::min(deadline, std::chrono::steady_clock::now() +
                                                                    std::chrono::milliseconds(100)));
        // The coroutine does not suspend between reading the page and starting this wait. On an
        // executor that runs one handler at a time, a cancel posted in between therefore runs once
        // the wait is pending, and ends it. Expiry and cancel are treated alike: both lead to
        // another look.
        co_await timer->async_wait(kTimerTuple);
        // Without watches on the whole tree nothing else reads the folder for this wait, so the
        // look has to be made here.
        tree_.rescan();
        page = tree_.changesAfter(anchor->second, static_cast<std::size_t>(limit));
    }
    co_return simJsonAnswer(http::status::ok, {{"changes", page.changes},
                                               {"hasMore", page.hasMore},
                                               {"reloadQuarns", false},
                                               {"anchor", page.anchor}});
}

// Throws std::invalid_argument (naming the parameter) for a malformed limit, cursor or recursive.
SimAnswer SimRequestHandler::children(const std::string& id,
                                      const std::map<std::string, std::string>& query) {
    constexpr std::uint64_t kMaxPage = 100'000;
    // No limit gives 1000 items, and limit=250000 is cut to 100,000.
    const auto limit = std::min(simNumberParameter(query, "limit", 1, UINT64_MAX).value_or(1000), kMaxPage);
    const auto cursor = simNumberParameter(query, "cursor", 0, UINT64_MAX).value_or(0);
    const auto recursive = simFlagParameter(query, "recursive", false);
    const auto parent = tree_.item(id);
    if (!parent || !parent->folder) {
        return simErrorAnswer(http::status::not_found, "no_such_folder");
    }
    // Keeps the cursor from wrapping to a small position where size_t is narrower than 64 bits.
    const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(cursor, SIZE_MAX));
    const auto page = tree_.childrenPage(id, recursive, start, static_cast<std::size_t>(limit));
    // The cursor is a position in the listing. With 2500 items, cursor 1000 and limit 1000, end is
    // 2000 and is sent as the next cursor; from 2000 the last 500 items bring end to 2500, and
    // null tells that the listing is complete. A start past the end is cut to the total, so it
    // gives null as well.
    const auto end = std::min(start, page.total) + page.items.size();
    return simJsonAnswer(http::status::ok, {{"items", itemsJson(page.items)},
                                            {"cursor", end < page.total ? nlohmann::json(std::to_string(end))
                                                                        : nlohmann::json(nullptr)}});
}

SimAnswer SimRequestHandler::thumbnail(const std::string& id) {
    const auto item = tree_.item(id);
    if (!item || item->folder) {
        return simErrorAnswer(http::status::not_found, "no_such_item");
    }
    // The comparison is case-sensitive, so "a.PNG" has no thumbnail. The file itself is not
    // opened: whichever picture is asked for, the same built-in image is sent.
    const auto extension = std::filesystem::path(item->name).extension().string();
    if (extension != ".png" && extension != ".jpg" && extension != ".jpeg") {
        return simErrorAnswer(http::status::not_found, "no_thumbnail");
    }
    SimAnswer answer;
    answer.body = kPng;
    answer.contentType = "image/png";
    return answer;
}

// Works on the text of the paths without touching the disk, so it serves for a path that does not
// exist yet. With the root "/srv/t", "/srv/t/a/b" gives "a/b", the form by which itemAt() looks
// items up.
std::string SimRequestHandler::relativeOf(const std::filesystem::path& path) const {
    return path.lexically_relative(tree_.root()).generic_string();
}

SimAnswer SimRequestHandler::createFolder(const std::string& parentId, const std::string& body) {
    const auto parent = tree_.item(parentId);
    if (!parent || !parent->folder) {
        return simErrorAnswer(http::status::not_found, "no_such_folder");
    }
    // With exceptions turned off, text that is not JSON gives a discarded value; that is no
    // object, so it is answered as bad_name like a missing name.
    const auto request = nlohmann::json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("name") || !request["name"].is_string() ||
        !validName(request["name"].get<std::string>())) {
        return simErrorAnswer(http::status::unprocessable_entity, "bad_name");
    }
    if (!request.contains("type") || request["type"] != "folder") {
        return simErrorAnswer(http::status::unprocessable_entity, "bad_type");
    }
    const auto path = tree_.pathOf(*parent) / request["name"].get<std::string>();
    std::error_code failure;
    // symlink_status() does not follow links, so a dangling link counts as an existing entry too.
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
        return simErrorAnswer(http::status::conflict, "exists");
    }
    std::filesystem::create_directory(path, failure);
    if (failure) {
        return simErrorAnswer(http::status::internal_server_error, "create_failed");
    }
    // The new folder gets its id when the tree takes it in, so the answer can be made only after
    // this.
    tree_.rescan();
    const auto created = tree_.itemAt(relativeOf(path));
    return created ? simJsonAnswer(http::status::created, created->toJson())
                   : simErrorAnswer(http::status::internal_server_error, "create_failed");
}

SimAnswer SimRequestHandler::modify(const std::string& id, const SimRequestHead& header,
                                    const std::string& text) {
    const auto item = tree_.item(id);
    if (!item || id == "root") {
        return simErrorAnswer(http::status::not_found, "no_such_item");
    }
    // Compared with mtag(), which covers name and parent as well as content, because this request
    // changes the item's place. Deleting, reading and uploading compare ctag() instead.
    if (const auto tag = ifMatch(header); tag && *tag != item->mtag()) {
        return simErrorAnswer(http::status::precondition_failed, "mtag_mismatch");
    }
    const auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("action") || !body["action"].is_string()) {
        return simErrorAnswer(http::status::unprocessable_entity, "bad_action");
    }
    const auto action = body["action"].get<std::string>();
    if (action != "rename" && action != "move" && action != "renameAndMove") {
        return simErrorAnswer(http::status::unprocessable_entity, "bad_action");
    }
    // Both halves of the destination start as they are now, and the action replaces its own: for
    // "q/a/x", a rename to "y" gives "q/a/y" and a move into "q/b" gives "q/b/x".
    auto name = item->name;
    auto folder = tree_.pathOf(*item).parent_path();
    if (action == "rename" || action == "renameAndMove") {
        if (!body.contains("name") || !body["name"].is_string() ||
            !validName(body["name"].get<std::string>())) {
            return simErrorAnswer(http::status::unprocessable_entity, "bad_name");
        }
        name = body["name"].get<std::string>();
    }
    if (action == "move" || action == "renameAndMove") {
        // A missing parentId, or one that is no string, is answered like an unknown folder, with
        // 404.
        const auto parent = body.contains("parentId") && body["parentId"].is_string()
                                ? tree_.item(body["parentId"].get<std::string>())
                                : std::nullopt;
        if (!parent || !parent->folder) {
            return simErrorAnswer(http::status::not_found, "no_such_folder");
        }
        // Files live in quarns, never in the root; a folder never goes inside itself.
        const auto inside = parent->relativePath == item->relativePath ||
                            parent->relativePath.starts_with(item->relativePath + "/");
        // The slash in the prefix test matters: "q/a" may not go into "q/a/b", but may go into
        // "q/ab".
        if ((parent->id == "root" && !item->folder) || (item->folder && inside)) {
            return simErrorAnswer(http::status::unprocessable_entity, "bad_parent");
        }
        folder = tree_.pathOf(*parent);
    }
    const auto destination = folder / name;
    // A rename on disk would silently replace an existing file, hence the test. It also means that
    // renaming an item to the name it already has is answered with a conflict.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination))) {
        return simErrorAnswer(http::status::conflict, "exists");
    }
    // A non-zero error code means failure. The move has to go through the tree: renamed directly
    // on disk, the item would be seen as deleted and a new one added, and the lookup by the old id
    // below could fail.
    if (tree_.moveItem(id, destination)) {
        return simErrorAnswer(http::status::internal_server_error, "rename_failed");
    }
    const auto moved = tree_.item(id);
    return moved ? simJsonAnswer(http::status::ok, moved->toJson())
                 : simErrorAnswer(http::status::internal_server_error, "rename_failed");
}

SimAnswer SimRequestHandler::remove(const std::string& id, const SimRequestHead& header) {
    const auto item = tree_.item(id);
    if (!item || id == "root") {
        return simErrorAnswer(http::status::not_found, "no_such_item");
    }
    if (const auto tag = ifMatch(header); tag && *tag != item->ctag()) {
        return simErrorAnswer(http::status::precondition_failed, "ctag_mismatch");
    }
    std::error_code failure;
    // Takes a folder with everything in it. An entry that has already vanished from the disk is no
    // error here, so the delete still succeeds.
    std::filesystem::remove_all(tree_.pathOf(*item), failure);
    if (failure) {
        return simErrorAnswer(http::status::internal_server_error, "delete_failed");
    }
    tree_.rescan();
    // Read after the rescan, so that the anchor already covers the deletion.
    return simJsonAnswer(http::status::ok, {{"anchor", tree_.anchor()}});
}

SimAnswer SimRequestHandler::content(const std::string& id, const SimRequestHead& header) {
    const auto item = tree_.item(id);
    if (!item || item->folder) {
        return simErrorAnswer(http::status::not_found, "no_such_file");
    }
    // Lets a client that fetches a file in several ranges make sure that the pieces belong to the
    // same content.
    if (const auto tag = ifMatch(header); tag && *tag != item->ctag()) {
        return simErrorAnswer(http::status::precondition_failed, "ctag_mismatch");
    }
    const auto rangeField = header.find(http::field::range);
    const auto range = SimByteRange::resolve(
        rangeField == header.end() ? std::string_view() : std::string_view(rangeField->value()), item->size,
        kMaxRangeBytes);
    if (range.kind == SimByteRange::Kind::unsatisfiable) {
        auto answer = simErrorAnswer(http::status::range_not_satisfiable, "bad_range");
        answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(item->size));
        return answer;
    }
    SimAnswer answer;
    answer.contentType = "application/octet-stream";
    // No bytes are read here: the answer carries the path, the offset and the length, and the body
    // is left to whoever sends it.
    answer.file = tree_.pathOf(*item);
    answer.fileOffset = range.first;
    answer.fileLength = range.length;
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    if (range.kind == SimByteRange::Kind::partial) {
        answer.status = http::status::partial_content;
        // The last position is inclusive, hence the minus one: 50 bytes from offset 100 of a
        // 1000-byte file give "bytes 100-149/1000".
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                         std::to_string(range.first + range.length - 1) +
                                                         "/" + std::to_string(item->size));
    }
    return answer;
}

// Throws std::invalid_argument for a malformed ifNotExists.
SimAnswer SimRequestHandler::upload(const std::string& parentId, const SimRequestHead& header,
                                    const std::map<std::string, std::string>& query, SimUploadFile& file) {
    const auto parent = tree_.item(parentId);
    if (!parent || !parent->folder) {
        return simErrorAnswer(http::status::not_found, "no_such_folder");
    }
    const auto ifNotExists = simFlagParameter(query, "ifNotExists", false);
    // Files lie inside a top-level folder, as in modify(), where a file cannot be moved into the
    // root either.
    if (parentId == "root") {
        return simErrorAnswer(http::status::unprocessable_entity, "bad_parent");
    }
    const auto name = query.contains("name") ? query.at("name") : std::string();
    if (!validName(name)) {
        return simErrorAnswer(http::status::unprocessable_entity, "bad_name");
    }
    const auto path = tree_.pathOf(*parent) / name;
    const auto existing = tree_.itemAt(relativeOf(path));
    // A folder is not replaced by a file, whatever the flag says; an existing file is replaced
    // unless ifNotExists is set.
    if (existing && (ifNotExists || existing->folder)) {
        return simErrorAnswer(http::status::conflict, "exists");
    }
    // A tag asks to replace one known version, so it fails as well when there is no file to
    // replace.
    if (const auto tag = ifMatch(header); tag && (!existing || *tag != existing->ctag())) {
        return simErrorAnswer(http::status::precondition_failed, "ctag_mismatch");
    }
    if (state_.refuseUploads()) {
        return simJsonAnswer(http::status::insufficient_storage, {{"error", "quota_exceeded"}});
    }
    const auto quarn = tree_.item(parent->quarnId.empty() ? parentId : parent->quarnId);
    if (quarn) {
        const auto limit = state_.quotaLimit(quarn->name);
        // The replaced file's size is taken off, since its space is freed. With 900 used, a limit
        // of 1000 and an old file of 300, a new one of 350 counts as 600 + 350 = 950 and fits. A
        // top-level folder missing from the usage map counts as 0.
        const auto used = tree_.usageByQuarn()[quarn->id] - (existing ? existing->size : 0);
        // A limit of 0 means unlimited, and filling the limit exactly is allowed.
        if (limit > 0 && used + file.size() > limit) {
            return simJsonAnswer(http::status::insufficient_storage,
                                 {{"error", "quota_exceeded"}, {"quarnId", quarn->id}});
        }
    }
    // Comes after the checks above, so a refused upload leaves the folder as it was. A non-zero
    // result means that the move failed.
    if (file.moveTo(path)) {
        return simErrorAnswer(http::status::internal_server_error, "write_failed");
    }
    tree_.rescan();
    const auto stored = tree_.itemAt(relativeOf(path));
    // Whether the file was replaced (200) or new (201) is known from the lookup made before the
    // move; by now the path exists in both cases.
    return stored ? simJsonAnswer(existing ? http::status::ok : http::status::created, stored->toJson())
                  : simErrorAnswer(http::status::internal_server_error, "write_failed");
}

SimAnswer SimRequestHandler::quota() {
    // Rescans on its own account, so the figures are current even when handle() has not done so
    // for this route.
    tree_.rescan();
    const auto usage = tree_.usageByQuarn();
    auto quarns = nlohmann::json::array();
    for (const auto& quarn : tree_.children("root", false)) {
        if (!quarn.folder) {
            continue;
        }
        // A top-level folder without an entry in the usage map is listed with 0 rather than left
        // out.
        const auto used = usage.contains(quarn.id) ? usage.at(quarn.id) : 0;
        quarns.push_back({{"id", quarn.id},
                          {"name", quarn.name},
                          {"limit", state_.quotaLimit(quarn.name)},
                          {"used", used}});
    }
    return simJsonAnswer(http::status::ok, {{"quarns", quarns}});
}

SimAnswer SimRequestHandler::storage() {
    auto pools = nlohmann::json::array();
    for (const auto& pool : state_.pools()) {
        // One switch of the state sets the status of the whole list; a pool without a number is
        // sent as 0.
        pools.push_back({{"number", pool.value("number", 0)},
                         {"status", state_.storageMissing() ? "missing" : "normal"}});
    }
    return simJsonAnswer(http::status::ok, {{"pools", pools}});
}

SimAnswer SimRequestHandler::shareLinks(const std::string& route, const std::vector<std::string>& parts,
                                        const std::string& text) {
    // Answered before the switch is tested, so that a client can find out that share links are off
    // instead of getting a 403.
    if (route == "share-info") {
        return simJsonAnswer(http::status::ok, {{"enabled", state_.shareLinksEnabled()}});
    }
    if (!state_.shareLinksEnabled()) {
        return simErrorAnswer(http::status::forbidden, "share_links_disabled");
    }
    if (route == "share-list") {
        if (!tree_.item(parts[2])) {
            return simErrorAnswer(http::status::not_found, "no_such_item");
        }
        auto shares = nlohmann::json::array();
        for (const auto& link : state_.linksOf(parts[2])) {
            shares.push_back(link.toJson());
        }
        return simJsonAnswer(http::status::ok, {{"shares", shares}});
    }
    // Parsed for a removal too, where the result is not used; text that is not JSON therefore
    // matters just to the two routes that test for an object.
    const auto params = nlohmann::json::parse(text, nullptr, false);
    if (route == "share-create") {
        // For listing and creating, parts[2] is the id of an item; for updating and removing it is
        // the id of a link, so the tree is not asked there.
        if (!tree_.item(parts[2])) {
            return simErrorAnswer(http::status::not_found, "no_such_item");
        }
        if (!params.is_object()) {
            return simErrorAnswer(http::status::unprocessable_entity, "bad_params");
        }
        const auto link = state_.addLink(parts[2], params);
        if (!link) {
            return simErrorAnswer(http::status::conflict, "exists");
        }
        return simJsonAnswer(
            http::status::created,
            {{"shareType", "public"}, {"id", link->id}, {"fileId", link->fileId}, {"token", link->token}});
    }
    if (route == "share-update") {
        if (!params.is_object()) {
            return simErrorAnswer(http::status::unprocessable_entity, "bad_params");
        }
        const auto link = state_.updateLink(parts[2], params);
        return link ? simJsonAnswer(http::status::ok, link->toJson())
                    : simErrorAnswer(http::status::not_found, "no_such_link");
    }
    return state_.removeLink(parts[2]) ? simJsonAnswer(http::status::ok, nlohmann::json::object())
                                       : simErrorAnswer(http::status::not_found, "no_such_link");
}

}  // namespace quarn::tools
