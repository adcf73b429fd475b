#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/service/quarn_share_link.hpp"
#include "common/service/quarn_types.hpp"

namespace quarn::common {

// How the body of a console's answer is read.
enum class ConsoleAnswerKind {
    json,      // into SDKHTTPResponse::data
    bytes,     // a 2xx body into SDKHTTPResponse::rawData (thumbnails, ranged reads)
    download,  // a 2xx body into the download's file
};

// Which of a console's connections a request may take (see ConsoleConnectionPool).
enum class ConsoleRequestKind {
    application,  // the application's own: session, quota, storage, settings, share links, sync rank, changes
    browsing,     // listings, item metadata, thumbnails, and changes to items (create, rename, move, delete)
    transfer,     // a file's content: download, upload, ranged read
    unpooled,     // outside the limit, on a connection of its own: the LAN probe, a long poll of changes
};

// One request of the console protocol (docs/console-protocol.md), before it is addressed to a console: the
// method, the path below the console's base URL, the query, the extra headers and the JSON body. Building
// one validates what goes into a header; ConsoleRequests throws SDKError(invalidArgument) for a value that
// cannot travel (a tag with a quote or a control character, a range that ends before it starts).
struct ConsoleRequest {
    std::string method;
    std::string path;                                          // "/v1/...", segments already encoded
    std::vector<std::pair<std::string, std::string>> query;    // names and raw values
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host, Authorization, Content-*
    std::string body;                                          // JSON text, or empty
    ConsoleAnswerKind answer = ConsoleAnswerKind::json;
    ConsoleRequestKind kind = ConsoleRequestKind::application;
    // The longest time the console may take to answer beyond the usual limit (the long poll's wait).
    std::int32_t extraSeconds = 0;
    // The largest 2xx body accepted into memory; 0 for the client's default.
    std::uint64_t maxAnswerBytes = 0;

    // The request target: the path, then "?" and the query with every value percent-encoded.
    std::string target() const;
    // The header's value, or none.
    std::optional<std::string> header(std::string_view name) const;
};

// The protocol's requests, one per console operation; paths below "/v1".
struct ConsoleRequests {
    static constexpr std::int32_t kMaxWaitSeconds = 60;

    static ConsoleRequest health();
    static ConsoleRequest session();
    static ConsoleRequest events();
    static ConsoleRequest syncRank();
    static ConsoleRequest rootChildren();
    static ConsoleRequest serviceSettings(std::string_view serviceName);
    // waitSeconds is clamped to 0 ... kMaxWaitSeconds.
    static ConsoleRequest changes(const std::optional<std::string>& anchor, std::int32_t limit,
                                  std::int32_t waitSeconds);
    static ConsoleRequest children(std::string_view fileId, std::int32_t limit,
                                   const std::optional<std::string>& cursor, bool recursive);
    static ConsoleRequest metadata(std::string_view fileId);
    static ConsoleRequest thumbnail(std::string_view fileId);
    static ConsoleRequest createFolder(std::string_view parentId, std::string_view name);
    static ConsoleRequest modify(std::string_view fileId, QuarnFileOperation action,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& parentId,
                                 const std::optional<std::string>& mtag);
    static ConsoleRequest remove(std::string_view fileId, const std::optional<std::string>& ctag,
                                 const std::optional<std::string>& anchor);
    static ConsoleRequest download(std::string_view fileId, const std::optional<std::string>& ctag);
    // Bytes startByte to endByte, both included (an HTTP range).
    static ConsoleRequest range(std::string_view fileId, std::uint64_t startByte, std::uint64_t endByte,
                                const std::optional<std::string>& ctag);
    static ConsoleRequest upload(std::string_view parentId, std::string_view name,
                                 const std::optional<std::string>& ctag,
                                 const std::optional<std::string>& modifyTime, bool ifNotExists);
    static ConsoleRequest quota();
    static ConsoleRequest storagePools();
    static ConsoleRequest storage();
    static ConsoleRequest shareLinkInfo();
    static ConsoleRequest fileShareLinks(std::string_view fileId);
    static ConsoleRequest createShareLink(std::string_view fileId, std::int32_t shareKind,
                                          const QuarnShareLinkParams& params);
    static ConsoleRequest updateShareLink(std::string_view linkId, const QuarnShareLinkParams& params);
    static ConsoleRequest deleteShareLink(std::string_view linkId);
};

// The protocol's names of the item changes: "rename", "move", "renameAndMove".
std::string_view protocolName(QuarnFileOperation action);

}  // namespace quarn::common
