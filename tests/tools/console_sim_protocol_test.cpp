/*
 * Checks a console server's HTTP interface against a table of requests and against the protocol
 * document. The fixture builds a small file tree and serves it; cases() lists the requests with
 * the expected status, error and extra checks, and send() turns a case into one exchange on a
 * connection of its own. One test sends the cases in order to a single server, so each sees the
 * state its predecessors left. The other sends nothing: it compares the routes that the cases
 * claim to exercise with those read from the document's table of requests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/ipc/base64.hpp"
#include "console_sim_server.hpp"
#include "sim_raw_client.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Response = SimRawClient::Response;

constexpr const char* kProtocolToken = "protocol-test-token";
// 104857600 bytes, the total that the Content-Range of the big file's answers must show. It has to
// stay above 64 MiB plus 1 MiB, or the range cases would reach the end of the file before the cap
// on one answer.
constexpr std::uint64_t kBigFile = 100ull << 20;

// Computed from the path alone, without asking the server, so the cases can name items before any
// request is sent.
std::string idOf(const std::string& relativePath) {
    return tools::SimFileTree::idFor(relativePath);
}

// "METHOD /v1/path" with every "{name}" of the path as "{}".
std::string routeKey(const std::string& method, const std::string& path) {
    // "GET" with "/v1/items/{id}/content" becomes "GET /v1/items/{}/content", so the document may
    // name its placeholders as it likes. The class [^}]* stops at the first closing brace, which
    // keeps two placeholders of one path apart.
    return method + " " + std::regex_replace(path, std::regex(R"(\{[^}]*\})"), "{}");
}

// The routes that the document's table of requests lists, as routeKey gives them.
std::set<std::string> documentedRoutes() {
    // QUARN_SOURCE_DIR has to be defined by the build as the source tree's path; the document is
    // read from there when the test runs, so editing its table can fail the test without a change
    // to the code.
    std::ifstream file(std::string(QUARN_SOURCE_DIR) + "/docs/console-protocol.md");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto start = text.find("\n## Requests");
    // Searching from start + 1 steps over the newline that begins the heading just found, which
    // would otherwise match itself. If this is the last section, end is npos and the substring
    // simply runs to the end of the text.
    const auto end = text.find("\n## ", start + 1);
    const auto table = text.substr(start, end - start);
    std::set<std::string> routes;
    // Matches a table cell that opens with a backtick, a method and a /v1/ path. The path stops at
    // a backtick, "?", "[" or space, so a cell starting "| `GET /v1/changes?anchor=" gives just
    // /v1/changes. A method missing from the alternation would go unseen.
    const std::regex row(R"(\| `(GET|POST|PUT|PATCH|DELETE) (/v1/[^`?\[ ]*))");
    // The iterator refers to both `table` and `row` instead of copying them, so both must be named
    // variables that outlive the loop.
    for (auto match = std::sregex_iterator(table.begin(), table.end(), row); match != std::sregex_iterator();
         ++match) {
        // Group 1 is the method and group 2 the path. Being a set, the result holds a route once
        // even if several rows list it with different queries.
        routes.insert(routeKey((*match)[1], (*match)[2]));
    }
    return routes;
}

// The stand-in console serving
//   Docs/hello.txt ("hello world"), Docs/Sub/, Photos/pic.png, Photos/big.bin (100 MiB, sparse)
// and requests to its LAN port as a client writes them.
class ConsoleSimProtocolTest : public XdgTest {
  protected:
    // One request and what the console must answer.
    struct Case {
        // Every member has a default, so a case names only what matters to it. Designated
        // initialisers must follow the order of declaration, so moving a member here breaks the
        // cases that name it. A route is set only on a case that expects success; the coverage
        // test insists on that.
        std::string route = {};  // the documented route it exercises, as routeKey gives it, or ""
        std::string method = {};
        std::string target = {};
        // Sent as it stands, valid JSON or not. One case sends 70 * 1024 = 71680 spaces to the
        // session route and expects 413, so the size is judged before the content.
        std::string body = {};
        int status = 0;
        // Left empty, the error member is not looked at, as in the cases that check only a status
        // of 405 or 416.
        std::string error = {};           // the answer's "error" member, when there must be one
        Headers headers = {};             // besides the credentials
        // Also false for the cases that write their own Authorization and LAN headers; leaving it
        // true there would send both headers twice.
        bool credentials = true;          // the access token and the LAN credential
        // Null means no command. What a command changes lasts beyond its case, so a case that
        // switches something off needs a later one that switches it on again.
        nlohmann::json before = nullptr;  // a command the console is given first
        bool headerOnly = false;          // the answer's body is not read
        // Runs after the status and error comparisons, even when those have failed, so it must
        // cope with an answer it did not expect.
        std::function<void(const Response&)> check = {};
    };

    // Builds the tree before the server starts. Unlike a config with shortened limits, this one
    // leaves them at their defaults, and the cases on body size, waiting time and range length are
    // written for those.
    ConsoleSimProtocolTest() {
        const auto root = xdg_.root() / "tree";
        std::filesystem::create_directories(root / "Docs" / "Sub");
        std::filesystem::create_directories(root / "Photos");
        std::ofstream(root / "Docs" / "hello.txt") << "hello world";
        // Not a real image, just 512 bytes under a .png name; the thumbnail case needs no more to
        // get its 200, while hello.txt gets 404.
        std::ofstream(root / "Photos" / "pic.png") << std::string(512, 'p');
        // resize_file needs an existing file, hence the empty one created and closed first.
        // Growing it writes no data, so the 100 MiB take up next to no disk space where the file
        // system supports sparse files.
        std::ofstream(root / "Photos" / "big.bin").close();
        std::filesystem::resize_file(root / "Photos" / "big.bin", kBigFile);
        tools::ConsoleSimConfig config;
        config.root = root;
        config.token = kProtocolToken;
        // Uses the consoleId that the config starts with, and must come before the move below,
        // which gives the config away.
        config.certificates = tools::SimCertificates::generate(config.consoleId);
        sim_ = std::make_unique<tools::ConsoleSimServer>(std::move(config));
    }

    Headers credentials() const {
        const auto& config = sim_->config();
        return {{"Authorization", std::string("Bearer ") + kProtocolToken},
                {"X-Quarn-Lan-Credential", common::Base64::encode(config.lanUser + ":" + config.lanToken)}};
    }
    // Relies on the order in credentials(): index 1 is the LAN header. Putting another header
    // before it would hand the wrong value to the cases on the Authorization scheme.
    std::string lanCredential() const { return credentials()[1].second; }

    // Opens one exchange for each case, so no case depends on the connection of the one before;
    // only the server's state carries over. An empty result means that no answer was had, which
    // the caller must test for.
    std::optional<Response> send(const Case& c) const {
        Headers headers = c.headers;
        if (c.credentials) {
            const auto more = credentials();
            headers.insert(headers.end(), more.begin(), more.end());
        }
        // Added to every request, so the server ends the connection after its answer. The
        // WebSocket case brings a Connection header of its own and therefore sends two, Upgrade
        // and close.
        headers.emplace_back("Connection", "close");
        return simExchange(sim_->lanPort(), simRequestText(c.method, c.target, headers, c.body),
                           c.headerOnly);
    }

    static std::function<void(const Response&)> bodyIs(std::string expected) {
        // Captures by value, here and in the helpers below, because the returned function is
        // stored in a Case and called long after these parameters are gone.
        return [expected](const Response& r) { EXPECT_EQ(r.body, expected); };
    }
    static std::function<void(const Response&)> headerIs(std::string name, std::string expected) {
        return [name, expected](const Response& r) {
            // Header names are given in lower case by every caller. A missing header is compared
            // as "(none)", which gives a readable failure where at() alone would throw and end the
            // whole run.
            EXPECT_EQ(r.headers.contains(name) ? r.headers.at(name) : "(none)", expected) << name;
        };
    }
    // Checks the Content-Range and the bytes together, so that an answer with the right label but
    // the wrong slice fails. For "bytes=0-4" of "hello world" it wants "bytes 0-4/11" and "hello".
    static std::function<void(const Response&)> rangeIs(std::string contentRange, std::string bytes) {
        return [contentRange, bytes](const Response& r) {
            EXPECT_EQ(r.headers.contains("content-range") ? r.headers.at("content-range") : "(none)",
                      contentRange);
            EXPECT_EQ(r.body, bytes);
        };
    }
    static std::function<void(const Response&)> member(std::string name, nlohmann::json expected) {
        return [name, expected](const Response& r) {
            // An absent member is read as null and so differs from the values expected here, none
            // of which is null. The body is printed with the failure, as the difference alone
            // would not show which answer came.
            EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value(name, nlohmann::json()), expected)
                << name << " of " << r.body;
        };
    }

    // The routes in the order a client would use them; later cases see what earlier ones changed.
    std::vector<Case> cases() const {
        // The folder that most listing, creation and upload cases work on. Moving it into its own
        // subfolder must fail with bad_parent, since a folder cannot lie inside itself. The name
        // New is created once with 201 and then refused with 409.
        const auto docs = idOf("Docs");
        // Receives the moved file, and also serves as a name already taken: uploading a file
        // called Sub into Docs must give 409, because a folder has that name.
        const auto sub = idOf("Docs/Sub");
        const auto hello = idOf("Docs/hello.txt");
        // Has a thumbnail and carries the share link. One link for each item is the rule tested: a
        // second POST for this item must give 409.
        const auto pic = idOf("Photos/pic.png");
        // Shows that one ranged answer carries at most 64 MiB. "bytes=0-" ends at 67108863, the
        // last of 67108864 bytes. For "bytes=1048576-209715200" the file has 104857600 - 1048576 =
        // 103809024 bytes left, still more than the cap, so the length is 67108864 again. Both
        // cases set headerOnly to avoid reading that much.
        const auto big = idOf("Photos/big.bin");
        // Read when the list is built, before any case has changed the tree, and still expected to
        // be valid when the change feed is asked. A missing or malformed anchor must give 400,
        // while the well-formed but unknown "1.0" gives 410.
        const auto anchor = sim_->tree().anchor();
        // The cases append parameters with "&". Out of range is refused like text that is no
        // number: limit=0, wait=-5 and wait=61 give 422 just as limit=abc does. The successful
        // case passes wait=0.
        const auto changes = "/v1/changes?anchor=" + anchor;
        // The headers a WebSocket handshake needs. With them the events route answers 101; a plain
        // GET gets 426 and an Upgrade header that names what is missing.
        const Headers upgrade{{"Upgrade", "websocket"},
                              {"Connection", "Upgrade"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Sec-WebSocket-Version", "13"}};
        // Makes the header list for one Range. A reversed range, a zero suffix, two ranges or no
        // number at all must give 416, whereas an unknown unit such as "items" is ignored and the
        // whole file comes with 200.
        const auto range = [](std::string value) { return Headers{{"Range", std::move(value)}}; };
        // Sent beside a hand-written Authorization header, so that only the latter is on trial.
        // The scheme may be in either case and followed by several spaces ("BEARER   "), but Basic
        // is refused. With a good token and a bad LAN credential the error is
        // lan_credential_rejected instead of invalid_token.
        const auto lan = lanCredential();
        // The id expected for the first link the server makes, so the creating case below must
        // stay the first successful one. Its check on "id" confirms the value before the later
        // cases use it.
        const std::string link = "/v1/share-links/link-1";
        // The access limit of 5 is looked up again after a GET whose body says 7: that request
        // must get 405 and leave the link unchanged. The PATCH that follows sets it to 2.
        const std::string shareParams =
            R"({"shareKind": 0, "expiresAt": null, "accessLimit": 5, "password": null, "recipients": []})";
        // Order matters from here on. The upload of up.txt creates it (201, 3 bytes), replaces it
        // (200, 4 bytes) and is then refused under ifNotExists=true (409). Disabling share links
        // turns each link request into 403 until the DELETE case enables them again, and that case
        // must come last, as it removes the link. The missing file API is likewise restored by the
        // final case. Insert a new case where the state it needs holds.
        return {
            // Health, session and credentials.
            {.route = "GET /v1/health",
             .method = "GET",
             .target = "/v1/health",
             .status = 200,
             .credentials = false},
            {.method = "POST",
             .target = "/v1/health",
             .status = 405,
             .error = "method_not_allowed",
             .check = headerIs("allow", "GET")},
            {.route = "POST /v1/session",
             .method = "POST",
             .target = "/v1/session",
             .body = "{}",
             .status = 200},
            {.method = "POST",
             .target = "/v1/session",
             .body = "{}",
             .status = 401,
             .error = "invalid_token",
             .credentials = false},
            {.method = "POST",
             .target = "/v1/session",
             .body = "{}",
             .status = 200,
             .headers = {{"Authorization", std::string("bearer ") + kProtocolToken},
                         {"X-Quarn-Lan-Credential", lan}},
             .credentials = false},
            {.method = "POST",
             .target = "/v1/session",
             .body = "{}",
             .status = 200,
             .headers = {{"Authorization", std::string("BEARER   ") + kProtocolToken},
                         {"X-Quarn-Lan-Credential", lan}},
             .credentials = false},
            {.method = "POST",
             .target = "/v1/session",
             .body = "{}",
             .status = 401,
             .error = "invalid_token",
             .headers = {{"Authorization", "Bearer wrong"}, {"X-Quarn-Lan-Credential", lan}},
             .credentials = false},
            {.method = "POST",
             .target = "/v1/session",
             .body = "{}",
             .status = 401,
             .error = "invalid_token",
             .headers = {{"Authorization", std::string("Basic ") + kProtocolToken},
                         {"X-Quarn-Lan-Credential", lan}},
             .credentials = false},
            {.method = "POST",
             .target = "/v1/session",
             .body = "{}",
             .status = 401,
             .error = "lan_credential_rejected",
             .headers = {{"Authorization", std::string("Bearer ") + kProtocolToken},
                         {"X-Quarn-Lan-Credential", "x"}},
             .credentials = false},
            {.method = "GET", .target = "/v1/session", .status = 405, .error = "method_not_allowed"},
            {.method = "GET", .target = "/v1/unknown", .status = 501, .error = "no_route"},
            {.method = "GET", .target = "/v1/items", .status = 501, .error = "no_route"},
            {.method = "GET", .target = "/v1/unknown", .status = 401, .credentials = false},
            {.method = "POST",
             .target = "/v1/session",
             .body = std::string(70 * 1024, ' '),
             .status = 413,
             .error = "body_too_large"},

            // Events.
            {.route = "GET /v1/events",
             .method = "GET",
             .target = "/v1/events",
             .status = 101,
             .headers = upgrade},
            {.method = "GET",
             .target = "/v1/events",
             .status = 426,
             .error = "upgrade_required",
             .check = headerIs("upgrade", "websocket")},
            {.method = "POST", .target = "/v1/events", .status = 405},

            // The change feed and the listings.
            {.route = "GET /v1/sync/rank", .method = "GET", .target = "/v1/sync/rank", .status = 200},
            {.route = "GET /v1/root/children", .method = "GET", .target = "/v1/root/children", .status = 200},
            {.route = "GET /v1/services/{}/settings",
             .method = "GET",
             .target = "/v1/services/desktopOnDemandSync/settings",
             .status = 200},
            {.method = "GET",
             .target = "/v1/services/other/settings",
             .status = 404,
             .error = "no_such_service"},
            {.route = "GET /v1/changes",
             .method = "GET",
             .target = changes + "&limit=10&wait=0",
             .status = 200},
            {.method = "GET",
             .target = changes + "&limit=abc",
             .status = 422,
             .error = "bad_parameter",
             .check = member("parameter", "limit")},
            {.method = "GET",
             .target = changes + "&wait=-5",
             .status = 422,
             .error = "bad_parameter",
             .check = member("parameter", "wait")},
            {.method = "GET", .target = changes + "&wait=61", .status = 422, .error = "bad_parameter"},
            {.method = "GET", .target = changes + "&limit=0", .status = 422, .error = "bad_parameter"},
            {.method = "GET", .target = "/v1/changes", .status = 400, .error = "anchor_required"},
            {.method = "GET", .target = "/v1/changes?anchor=garbage", .status = 400, .error = "bad_anchor"},
            {.method = "GET", .target = "/v1/changes?anchor=1.0", .status = 410, .error = "anchor_expired"},
            {.route = "GET /v1/items/{}/children",
             .method = "GET",
             .target = "/v1/items/" + docs + "/children?limit=10&recursive=true",
             .status = 200},
            {.method = "GET",
             .target = "/v1/items/" + docs + "/children?recursive=maybe",
             .status = 422,
             .error = "bad_parameter",
             .check = member("parameter", "recursive")},
            {.method = "GET",
             .target = "/v1/items/" + docs + "/children?limit=abc",
             .status = 422,
             .error = "bad_parameter"},
            {.method = "GET",
             .target = "/v1/items/" + docs + "/children?cursor=x",
             .status = 422,
             .error = "bad_parameter"},
            {.method = "GET",
             .target = "/v1/items/nothing/children",
             .status = 404,
             .error = "no_such_folder"},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/children",
             .status = 404,
             .error = "no_such_folder"},
            {.route = "GET /v1/items/{}", .method = "GET", .target = "/v1/items/" + hello, .status = 200},
            {.method = "GET", .target = "/v1/items/nothing", .status = 404, .error = "no_such_item"},
            {.method = "PUT",
             .target = "/v1/items/" + hello,
             .body = "{}",
             .status = 405,
             .check = headerIs("allow", "GET, PATCH, DELETE")},
            {.route = "GET /v1/items/{}/thumbnail",
             .method = "GET",
             .target = "/v1/items/" + pic + "/thumbnail",
             .status = 200},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/thumbnail",
             .status = 404,
             .error = "no_thumbnail"},

            // Content, whole and by range.
            {.route = "GET /v1/items/{}/content",
             .method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 200,
             .check = bodyIs("hello world")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 206,
             .headers = range("bytes=0-4"),
             .check = rangeIs("bytes 0-4/11", "hello")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 206,
             .headers = range("bytes=6-"),
             .check = rangeIs("bytes 6-10/11", "world")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 206,
             .headers = range("bytes=-5"),
             .check = rangeIs("bytes 6-10/11", "world")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 206,
             .headers = range("bytes=-100"),
             .check = rangeIs("bytes 0-10/11", "hello world")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 206,
             .headers = range("bytes=4-100"),
             .check = rangeIs("bytes 4-10/11", "o world")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 416,
             .error = "bad_range",
             .headers = range("bytes=11-"),
             .check = headerIs("content-range", "bytes */11")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 416,
             .headers = range("bytes=-0")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 416,
             .headers = range("bytes=0-1,3-4")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 416,
             .headers = range("bytes=5-2")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 416,
             .headers = range("bytes=abc")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 200,
             .headers = range("items=0-4"),
             .check = bodyIs("hello world")},
            {.method = "GET",
             .target = "/v1/items/" + big + "/content",
             .status = 206,
             .headers = range("bytes=0-"),
             .headerOnly = true,
             .check = headerIs("content-range", "bytes 0-67108863/104857600")},
            {.method = "GET",
             .target = "/v1/items/" + big + "/content",
             .status = 206,
             .headers = range("bytes=1048576-209715200"),
             .headerOnly = true,
             .check = headerIs("content-length", "67108864")},
            {.method = "GET",
             .target = "/v1/items/" + hello + "/content",
             .status = 412,
             .error = "ctag_mismatch",
             .headers = {{"If-Match", "\"stale\""}}},
            {.method = "GET",
             .target = "/v1/items/" + docs + "/content",
             .status = 404,
             .error = "no_such_file"},

            // Folders.
            {.route = "POST /v1/items/{}/children",
             .method = "POST",
             .target = "/v1/items/" + docs + "/children",
             .body = R"({"name": "New", "type": "folder"})",
             .status = 201,
             .check = member("type", "folder")},
            {.method = "POST",
             .target = "/v1/items/" + docs + "/children",
             .body = R"({"name": "New", "type": "folder"})",
             .status = 409,
             .error = "exists"},
            {.method = "POST",
             .target = "/v1/items/" + docs + "/children",
             .body = R"({"name": "Other"})",
             .status = 422,
             .error = "bad_type"},
            {.method = "POST",
             .target = "/v1/items/" + docs + "/children",
             .body = R"({"name": "Other", "type": "file"})",
             .status = 422,
             .error = "bad_type"},
            {.method = "POST",
             .target = "/v1/items/" + docs + "/children",
             .body = R"({"type": "folder"})",
             .status = 422,
             .error = "bad_name"},
            {.method = "POST",
             .target = "/v1/items/nothing/children",
             .body = R"({"name": "New", "type": "folder"})",
             .status = 404,
             .error = "no_such_folder"},

            // Uploads.
            {.route = "PUT /v1/items/{}/content",
             .method = "PUT",
             .target = "/v1/items/" + docs + "/content?name=up.txt&ifNotExists=false",
             .body = "abc",
             .status = 201,
             .check = member("size", 3)},
            {.method = "PUT",
             .target = "/v1/items/" + docs + "/content?name=up.txt",
             .body = "abcd",
             .status = 200,
             .check = member("size", 4)},
            {.method = "PUT",
             .target = "/v1/items/" + docs + "/content?name=up.txt&ifNotExists=true",
             .body = "abc",
             .status = 409,
             .error = "exists"},
            {.method = "PUT",
             .target = "/v1/items/" + docs + "/content?name=up.txt&ifNotExists=maybe",
             .body = "abc",
             .status = 422,
             .error = "bad_parameter"},
            {.method = "PUT",
             .target = "/v1/items/" + docs + "/content?name=up.txt",
             .body = "abc",
             .status = 412,
             .error = "ctag_mismatch",
             .headers = {{"If-Match", "\"stale\""}}},
            {.method = "PUT",
             .target = "/v1/items/root/content?name=top.txt",
             .body = "abc",
             .status = 422,
             .error = "bad_parent"},
            {.method = "PUT",
             .target = "/v1/items/" + docs + "/content",
             .body = "abc",
             .status = 422,
             .error = "bad_name"},
            {.method = "PUT",
             .target = "/v1/items/" + docs + "/content?name=Sub",
             .body = "abc",
             .status = 409,
             .error = "exists"},
            {.method = "PUT",
             .target = "/v1/items/nothing/content?name=a.txt",
             .body = "abc",
             .status = 404,
             .error = "no_such_folder"},

            // Renames and moves keep the id.
            {.route = "PATCH /v1/items/{}",
             .method = "PATCH",
             .target = "/v1/items/" + hello,
             .body = R"({"action": "rename", "name": "renamed.txt"})",
             .status = 200,
             .check = member("id", hello)},
            {.method = "PATCH",
             .target = "/v1/items/" + hello,
             .body = R"({"action": "move", "parentId": ")" + sub + R"("})",
             .status = 200,
             .check = member("parentId", sub)},
            {.method = "GET",
             .target = "/v1/items/" + hello,
             .status = 200,
             .check = member("name", "renamed.txt")},
            {.method = "PATCH",
             .target = "/v1/items/" + hello,
             .body = R"({"action": "move", "parentId": "root"})",
             .status = 422,
             .error = "bad_parent"},
            {.method = "PATCH",
             .target = "/v1/items/" + docs,
             .body = R"({"action": "move", "parentId": ")" + sub + R"("})",
             .status = 422,
             .error = "bad_parent"},
            {.method = "PATCH",
             .target = "/v1/items/" + hello,
             .body = R"({"action": "move", "parentId": "nothing"})",
             .status = 404,
             .error = "no_such_folder"},
            {.method = "PATCH",
             .target = "/v1/items/" + hello,
             .body = R"({"action": "fly"})",
             .status = 422,
             .error = "bad_action"},
            {.method = "PATCH",
             .target = "/v1/items/" + hello,
             .body = R"({"action": "rename", "name": "a/b"})",
             .status = 422,
             .error = "bad_name"},
            {.method = "PATCH",
             .target = "/v1/items/" + hello,
             .body = R"({"action": "rename", "name": "renamed.txt"})",
             .status = 409,
             .error = "exists"},
            {.method = "PATCH",
             .target = "/v1/items/" + hello,
             .body = R"({"action": "rename", "name": "x"})",
             .status = 412,
             .error = "mtag_mismatch",
             .headers = {{"If-Match", "\"stale\""}}},
            {.method = "PATCH",
             .target = "/v1/items/nothing",
             .body = R"({"action": "rename", "name": "x"})",
             .status = 404,
             .error = "no_such_item"},

            // Deletion.
            {.method = "DELETE",
             .target = "/v1/items/" + hello,
             .status = 412,
             .error = "ctag_mismatch",
             .headers = {{"If-Match", "\"stale\""}}},
            {.route = "DELETE /v1/items/{}",
             .method = "DELETE",
             .target = "/v1/items/" + hello,
             .status = 200},
            {.method = "DELETE", .target = "/v1/items/" + hello, .status = 404, .error = "no_such_item"},

            // Quota and storage.
            {.route = "GET /v1/quota", .method = "GET", .target = "/v1/quota", .status = 200},
            {.route = "GET /v1/storage/pools", .method = "GET", .target = "/v1/storage/pools", .status = 200},
            {.route = "GET /v1/storage", .method = "GET", .target = "/v1/storage", .status = 200},
            {.method = "POST", .target = "/v1/quota", .body = "{}", .status = 405},

            // Share links.
            {.route = "GET /v1/share-links",
             .method = "GET",
             .target = "/v1/share-links",
             .status = 200,
             .check = member("enabled", true)},
            {.method = "POST", .target = "/v1/share-links", .body = "{}", .status = 405},
            {.route = "POST /v1/items/{}/share-links",
             .method = "POST",
             .target = "/v1/items/" + pic + "/share-links",
             .body = shareParams,
             .status = 201,
             .check = member("id", "link-1")},
            {.method = "POST",
             .target = "/v1/items/" + pic + "/share-links",
             .body = shareParams,
             .status = 409,
             .error = "exists"},
            {.method = "POST",
             .target = "/v1/items/nothing/share-links",
             .body = shareParams,
             .status = 404,
             .error = "no_such_item"},
            {.method = "POST",
             .target = "/v1/items/" + big + "/share-links",
             .body = "not json",
             .status = 422,
             .error = "bad_params"},
            {.route = "GET /v1/items/{}/share-links",
             .method = "GET",
             .target = "/v1/items/" + pic + "/share-links",
             .status = 200},
            {.method = "GET",
             .target = link,
             .body = R"({"accessLimit": 7})",
             .status = 405,
             .check = [this](const Response&) { EXPECT_EQ(sim_->state().link("link-1")->accessLimit, 5); }},
            {.method = "PUT", .target = link, .body = R"({"accessLimit": 7})", .status = 405},
            {.route = "PATCH /v1/share-links/{}",
             .method = "PATCH",
             .target = link,
             .body = R"({"accessLimit": 2, "recipients": []})",
             .status = 200,
             .check = member("accessLimit", 2)},
            {.method = "PATCH",
             .target = "/v1/share-links/nothing",
             .body = "{}",
             .status = 404,
             .error = "no_such_link"},
            {.method = "PATCH", .target = link, .body = "not json", .status = 422, .error = "bad_params"},
            {.method = "GET",
             .target = "/v1/share-links",
             .status = 200,
             .before = {{"command", "shareLinks"}, {"enabled", false}},
             .check = member("enabled", false)},
            {.method = "GET",
             .target = "/v1/items/" + pic + "/share-links",
             .status = 403,
             .error = "share_links_disabled"},
            {.method = "POST",
             .target = "/v1/items/" + big + "/share-links",
             .body = shareParams,
             .status = 403,
             .error = "share_links_disabled"},
            {.method = "PATCH", .target = link, .body = "{}", .status = 403, .error = "share_links_disabled"},
            {.method = "DELETE", .target = link, .status = 403, .error = "share_links_disabled"},
            {.route = "DELETE /v1/share-links/{}",
             .method = "DELETE",
             .target = link,
             .status = 200,
             .before = {{"command", "shareLinks"}, {"enabled", true}}},
            {.method = "DELETE", .target = link, .status = 404, .error = "no_such_link"},

            // A console without a file API.
            {.method = "GET",
             .target = "/v1/root/children",
             .status = 404,
             .error = "no_file_api",
             .before = {{"command", "fileApi"}, {"mode", "absent"}}},
            {.method = "GET", .target = "/v1/items/" + docs, .status = 404, .error = "no_file_api"},
            {.method = "GET",
             .target = "/v1/items/" + docs,
             .status = 200,
             .before = {{"command", "fileApi"}, {"mode", "normal"}}},
        };
    }

    // Reached through const methods too: a const unique_ptr still gives a mutable server. The
    // check that captures `this` reads the state when it runs, not when the list is built. The
    // server is destroyed before the inherited xdg_ that holds its files.
    std::unique_ptr<tools::ConsoleSimServer> sim_;
};

TEST_F(ConsoleSimProtocolTest, EachRequestIsAnsweredAsTheDocumentSays) {
    // Called once, so that the ids and the anchor are fixed before the first request. The returned
    // vector lives until the loop ends, which keeps `c` valid.
    for (const auto& c : cases()) {
        // Names the request in each failure below; the target is cut to 120 characters to keep
        // that line readable.
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 120));
        if (!c.before.is_null()) {
            // Given to the server's state directly and before the request goes out, so the request
            // already meets the new setting.
            sim_->state().apply(c.before);
        }
        const auto response = send(c);
        if (!response) {
            // Records the failure and goes on, where a fatal assertion would hide the results of
            // the remaining cases. As later cases build on earlier ones, the first failure is the
            // one to look at.
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_EQ(response->status, c.status) << response->body;
        if (!c.error.empty()) {
            // Parsed without exceptions for malformed text. An object without an "error" member
            // gives an empty string, which cannot equal the non-empty one expected here.
            EXPECT_EQ(nlohmann::json::parse(response->body, nullptr, false).value("error", std::string()),
                      c.error)
                << response->body;
        }
        if (c.check) {
            c.check(*response);
        }
    }
}

// Keeps the document and the cases in step. It only builds the list, so the result depends on the
// routes written in the cases and not on what the server answers; the other test covers that.
TEST_F(ConsoleSimProtocolTest, TheCasesAnswerEveryRouteTheDocumentListsAndNoOther) {
    const auto documented = documentedRoutes();
    // A lower bound, so that a table whose layout no longer fits the pattern is reported as such
    // and not as a long list of differing routes. It is fatal because the comparison would mean
    // nothing after that.
    ASSERT_GE(documented.size(), 20u) << "the document's table of requests was not found";
    std::set<std::string> answered;
    for (const auto& c : cases()) {
        if (!c.route.empty()) {
            // Integer division groups the codes: 201 / 100 is 2. The WebSocket answer needs its
            // own test, as 101 / 100 is 1. Without this rule, a route could count as covered by a
            // case that only expects an error.
            EXPECT_TRUE(c.status / 100 == 2 || c.status == 101) << c.route << " is answered with success";
            // The route is written by hand beside the method, so the two could drift apart. The
            // text before the first space is compared: "PATCH /v1/items/{}" must belong to a PATCH
            // case.
            EXPECT_EQ(c.route.substr(0, c.route.find(' ')), c.method) << c.route;
            answered.insert(c.route);
        }
    }
    // Equality of the sets works in both directions: a documented route without a successful case
    // fails, and so does a case whose route the document does not list. A new route therefore
    // needs a table row and a case together.
    EXPECT_EQ(answered, documented);
}

}  // namespace
}  // namespace quarn::testing
