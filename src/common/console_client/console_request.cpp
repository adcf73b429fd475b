/*
 * Turns the client's calls into ConsoleRequest values; nothing is sent here. A builder starts from
 * get(), withBody() or a blank request, adds query, headers and answer type, and sets a kind where
 * the default does not fit, which decides how the request competes for connections. Ids are
 * percent-encoded when the path is built, while query values stay raw until target() encodes them.
 * Unusable arguments end in refuse(), which throws before any request is returned.
 */
#include "common/console_client/console_request.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/console_client/https_url.hpp"

namespace quarn::common {
namespace {

// 67,108,864 bytes, the longest range that range() accepts.
constexpr std::uint64_t kMaxRangeBytes = 64ull << 20;

[[noreturn]] void refuse(const std::string& what) {
    throw SDKError(SDKErrorCode::invalidArgument, what);
}

// An entity tag as If-Match carries it: quoted, printable ASCII without quotes or backslashes.
std::string quotedTag(std::string_view tag, std::string_view what) {
    // Spaces, control characters and line breaks fail the first comparison, so a tag can neither
    // end its quotes nor its header line. Bytes outside ASCII fail whether char is signed or not.
    // The tag abc becomes "abc" with the quotes; an empty tag is refused.
    if (tag.empty() || tag.size() > 1024 || !std::all_of(tag.begin(), tag.end(), [](char c) {
            return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
        })) {
        refuse("The " + std::string(what) + " cannot be sent to the console.");
    }
    return "\"" + std::string(tag) + "\"";
}

// An empty id would give a path such as /v1/items//children, so it is refused. `rest` is appended
// unencoded and must be a ready path.
std::string itemPath(std::string_view fileId, std::string_view rest = {}) {
    if (fileId.empty()) {
        refuse("An item id is empty.");
    }
    return "/v1/items/" + percentEncode(fileId) + std::string(rest);
}

ConsoleRequest get(std::string path) {
    ConsoleRequest request;
    request.method = "GET";
    request.path = std::move(path);
    return request;
}

// dump() throws on text that is not valid UTF-8; that becomes the same invalidArgument error as
// other bad input.
ConsoleRequest withBody(std::string method, std::string path, const nlohmann::json& body) {
    ConsoleRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    try {
        request.body = body.dump();
    } catch (const nlohmann::json::exception&) {
        refuse("A text of the request is not valid UTF-8.");
    }
    return request;
}

ConsoleRequest browsing(ConsoleRequest request) {
    request.kind = ConsoleRequestKind::browsing;
    return request;
}

// An absent value becomes an explicit JSON null, so the key is still sent.
nlohmann::json optionalText(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Parameters keep the order in which they were added: /v1/changes with limit 100 and wait 30 gives
// /v1/changes?limit=100&wait=30.
std::string ConsoleRequest::target() const {
    std::string out = path;
    char separator = '?';
    for (const auto& [name, value] : query) {
        out += separator;
        out += percentEncode(name);
        out += '=';
        out += percentEncode(value);
        separator = '&';
    }
    return out;
}

// The comparison is exact, including case, unlike HTTP's own rule for header names: if-match does
// not find If-Match. The first match wins.
std::optional<std::string> ConsoleRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// The switch has no default, so a number cast to the enum without being one of its values ends in
// refuse().
std::string_view protocolName(QuarnFileOperation action) {
    switch (action) {
        case QuarnFileOperation::rename:
            return "rename";
        case QuarnFileOperation::move:
            return "move";
        case QuarnFileOperation::renameAndMove:
            return "renameAndMove";
    }
    refuse("Invalid file operation: " + std::to_string(static_cast<int>(action)));
}

// Needs no place in the pool, so it can go out while the console's connections are all in use.
ConsoleRequest ConsoleRequests::health() {
    auto request = get("/v1/health");
    request.kind = ConsoleRequestKind::unpooled;
    return request;
}

ConsoleRequest ConsoleRequests::session() {
    ConsoleRequest request;
    request.method = "POST";
    request.path = "/v1/session";
    request.body = "{}";
    return request;
}

// ConsoleEventChannel builds this same path itself, so a change must be made in both places.
ConsoleRequest ConsoleRequests::events() {
    return get("/v1/events");
}

ConsoleRequest ConsoleRequests::syncRank() {
    return get("/v1/sync/rank");
}

ConsoleRequest ConsoleRequests::rootChildren() {
    return browsing(get("/v1/root/children"));
}

ConsoleRequest ConsoleRequests::serviceSettings(std::string_view serviceName) {
    if (serviceName.empty()) {
        refuse("A service name is empty.");
    }
    return get("/v1/services/" + percentEncode(serviceName) + "/settings");
}

// Without an anchor the parameter is left out. The clamped wait goes into both the query and
// extraSeconds, so the two agree: -5 becomes 0. A request that waits is unpooled, because it could
// otherwise hold a place for its whole wait.
ConsoleRequest ConsoleRequests::changes(const std::optional<std::string>& anchor, std::int32_t limit,
                                        std::int32_t waitSeconds) {
    auto request = get("/v1/changes");
    if (anchor) {
        request.query.emplace_back("anchor", *anchor);
    }
    const auto wait = std::clamp(waitSeconds, 0, kMaxWaitSeconds);
    request.query.emplace_back("limit", std::to_string(limit));
    request.query.emplace_back("wait", std::to_string(wait));
    request.extraSeconds = wait;
    if (wait > 0) {
        request.kind = ConsoleRequestKind::unpooled;
    }
    return request;
}

// The first page is asked for without a cursor; `limit` is passed on unchecked by this code.
ConsoleRequest ConsoleRequests::children(std::string_view fileId, std::int32_t limit,
                                         const std::optional<std::string>& cursor, bool recursive) {
    auto request = get(itemPath(fileId, "/children"));
    request.query.emplace_back("limit", std::to_string(limit));
    if (cursor) {
        request.query.emplace_back("cursor", *cursor);
    }
    request.query.emplace_back("recursive", recursive ? "true" : "false");
    return browsing(std::move(request));
}

ConsoleRequest ConsoleRequests::metadata(std::string_view fileId) {
    return browsing(get(itemPath(fileId)));
}

// Returns bytes but counts as browsing, so it does not use up the share of the transfers.
ConsoleRequest ConsoleRequests::thumbnail(std::string_view fileId) {
    auto request = get(itemPath(fileId, "/thumbnail"));
    request.answer = ConsoleAnswerKind::bytes;
    return browsing(std::move(request));
}

ConsoleRequest ConsoleRequests::createFolder(std::string_view parentId, std::string_view name) {
    if (name.empty()) {
        refuse("A folder name is empty.");
    }
    return browsing(withBody("POST", itemPath(parentId, "/children"), {{"name", name}, {"type", "folder"}}));
}

// Absent fields are left out of the body, so a rename to b.txt sends just the action and the name.
// The caller must give the fields that the action needs.
ConsoleRequest ConsoleRequests::modify(std::string_view fileId, QuarnFileOperation action,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& parentId,
                                       const std::optional<std::string>& mtag) {
    nlohmann::json body{{"action", protocolName(action)}};
    if (name) {
        body["name"] = *name;
    }
    if (parentId) {
        body["parentId"] = *parentId;
    }
    auto request = withBody("PATCH", itemPath(fileId), body);
    if (mtag) {
        request.headers.emplace_back("If-Match", quotedTag(*mtag, "mtag"));
    }
    return browsing(std::move(request));
}

// With a ctag the deletion is conditional through If-Match; without one it is unconditional.
ConsoleRequest ConsoleRequests::remove(std::string_view fileId, const std::optional<std::string>& ctag,
                                       const std::optional<std::string>& anchor) {
    ConsoleRequest request;
    request.method = "DELETE";
    request.path = itemPath(fileId);
    if (anchor) {
        request.query.emplace_back("anchor", *anchor);
    }
    if (ctag) {
        request.headers.emplace_back("If-Match", quotedTag(*ctag, "ctag"));
    }
    return browsing(std::move(request));
}

ConsoleRequest ConsoleRequests::download(std::string_view fileId, const std::optional<std::string>& ctag) {
    auto request = get(itemPath(fileId, "/content"));
    request.answer = ConsoleAnswerKind::download;
    if (ctag) {
        request.headers.emplace_back("If-Match", quotedTag(*ctag, "ctag"));
    }
    request.kind = ConsoleRequestKind::transfer;
    return request;
}

// Both ends are inclusive: 0 to 1023 asks for 1024 bytes, and maxAnswerBytes is set to exactly
// that.
ConsoleRequest ConsoleRequests::range(std::string_view fileId, std::uint64_t startByte, std::uint64_t endByte,
                                      const std::optional<std::string>& ctag) {
    if (endByte < startByte) {
        refuse("A byte range ends before it starts.");
    }
    // The check above keeps this unsigned subtraction from wrapping. The difference is one less
    // than the length, hence >=: 0 to 67108863 passes, 0 to 67108864 is refused.
    if (endByte - startByte >= kMaxRangeBytes) {
        refuse("A byte range is larger than " + std::to_string(kMaxRangeBytes) + " bytes.");
    }
    auto request = get(itemPath(fileId, "/content"));
    request.answer = ConsoleAnswerKind::bytes;
    request.maxAnswerBytes = endByte - startByte + 1;
    request.headers.emplace_back("Range",
                                 "bytes=" + std::to_string(startByte) + "-" + std::to_string(endByte));
    if (ctag) {
        request.headers.emplace_back("If-Match", quotedTag(*ctag, "ctag"));
    }
    request.kind = ConsoleRequestKind::transfer;
    return request;
}

// Describes the upload without its content, which is not set here. The name travels in the query,
// so target() encodes it, and ifNotExists is sent even when false.
ConsoleRequest ConsoleRequests::upload(std::string_view parentId, std::string_view name,
                                       const std::optional<std::string>& ctag,
                                       const std::optional<std::string>& modifyTime, bool ifNotExists) {
    if (name.empty()) {
        refuse("A file name is empty.");
    }
    ConsoleRequest request;
    request.method = "PUT";
    request.path = itemPath(parentId, "/content");
    request.query.emplace_back("name", std::string(name));
    if (modifyTime) {
        request.query.emplace_back("modifyTime", *modifyTime);
    }
    request.query.emplace_back("ifNotExists", ifNotExists ? "true" : "false");
    if (ctag) {
        request.headers.emplace_back("If-Match", quotedTag(*ctag, "ctag"));
    }
    request.kind = ConsoleRequestKind::transfer;
    return request;
}

ConsoleRequest ConsoleRequests::quota() {
    return get("/v1/quota");
}

ConsoleRequest ConsoleRequests::storagePools() {
    return get("/v1/storage/pools");
}

ConsoleRequest ConsoleRequests::storage() {
    return get("/v1/storage");
}

ConsoleRequest ConsoleRequests::shareLinkInfo() {
    return get("/v1/share-links");
}

ConsoleRequest ConsoleRequests::fileShareLinks(std::string_view fileId) {
    return get(itemPath(fileId, "/share-links"));
}

// Sends all five fields, with null for a missing expiry or password. updateShareLink() differs in
// this.
ConsoleRequest ConsoleRequests::createShareLink(std::string_view fileId, std::int32_t shareKind,
                                                const QuarnShareLinkParams& params) {
    return withBody("POST", itemPath(fileId, "/share-links"),
                    {{"shareKind", shareKind},
                     {"expiresAt", optionalText(params.expiresAt)},
                     {"accessLimit", params.accessLimit},
                     {"password", optionalText(params.password)},
                     {"recipients", params.recipients}});
}

ConsoleRequest ConsoleRequests::updateShareLink(std::string_view linkId, const QuarnShareLinkParams& params) {
    if (linkId.empty()) {
        refuse("A share link id is empty.");
    }
    // The access limit and the recipients are sent with each update, so `params` must hold their
    // wanted values even when they do not change. A missing expiry or password is left out, not
    // sent as null.
    nlohmann::json body{{"accessLimit", params.accessLimit}, {"recipients", params.recipients}};
    if (params.expiresAt) {
        body["expiresAt"] = *params.expiresAt;
    }
    if (params.password) {
        body["password"] = *params.password;
    }
    return withBody("PATCH", "/v1/share-links/" + percentEncode(linkId), body);
}

ConsoleRequest ConsoleRequests::deleteShareLink(std::string_view linkId) {
    // An empty id would turn the path into that of the whole collection, /v1/share-links/.
    if (linkId.empty()) {
        refuse("A share link id is empty.");
    }
    ConsoleRequest request;
    request.method = "DELETE";
    request.path = "/v1/share-links/" + percentEncode(linkId);
    return request;
}

}  // namespace quarn::common
