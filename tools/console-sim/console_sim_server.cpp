#include "console_sim_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/ipc/base64.hpp"

namespace quarn::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Request = http::request<http::string_body>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxUploadBytes = 512ull << 20;
constexpr std::size_t kChunkBytes = 256 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) {
            parts.push_back(percentDecode(part));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < query.size()) {
        const auto amp = query.find('&', start);
        const auto pair =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos) {
            values[percentDecode(pair.substr(0, equals))] = percentDecode(pair.substr(equals + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return values;
}

// An answer of the stand-in console: a JSON (or other) body, or a file's bytes streamed from `file`.
struct Answer {
    http::status status = http::status::ok;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::filesystem::path> file;
    std::uint64_t fileSize = 0;
    bool hang = false;       // never answer
    bool truncated = false;  // claim more than is sent, then close
};

Answer json(http::status status, const nlohmann::json& body) {
    Answer answer;
    answer.status = status;
    answer.body = body.dump();
    return answer;
}

Answer error(http::status status, const std::string& name) {
    return json(status, {{"error", name}});
}

Answer relayFault(http::status status, const std::string& reason) {
    auto answer = error(status, "relay_" + reason);
    answer.headers.emplace_back("X-Quarn-Relay-Fault", reason);
    return answer;
}

bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && !name.starts_with(".upload-");
}

std::optional<std::string> ifMatch(const Request& request) {
    const auto found = request.find(http::field::if_match);
    if (found == request.end()) {
        return std::nullopt;
    }
    std::string value(found->value());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

const std::string kPng = [] {
    // A 1x1 transparent PNG.
    const unsigned char bytes[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
        0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

}  // namespace

struct ConsoleSimServer::Impl {
    struct EventSession {
        explicit EventSession(websocket::stream<TlsStream> socket)
            : ws(std::move(socket)), wake(ws.get_executor()) {}
        websocket::stream<TlsStream> ws;
        asio::steady_timer wake;
        std::deque<std::string> outbox;
        bool closed = false;
    };

    explicit Impl(ConsoleSimConfig c)
        : config(std::move(c)),
          tls(asio::ssl::context::tls_server),
          tree(config.root),
          sntp(config.clock.get(), config.sntpPort) {
        sntp.setClockOffset(config.clockOffset);
    }

    // The coroutines refer to the console by a plain pointer; the context, destroyed first, takes the ones
    // still pending with it.
    ~Impl() {
        stop();
        lanAcceptor.reset();
        relayAcceptor.reset();
    }

    ConsoleSimConfig config;
    asio::ssl::context tls;
    SimConsoleState state;
    SimFileTree tree;
    SimSntpServer sntp;
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};

    mutable std::mutex mutex;
    std::vector<std::weak_ptr<EventSession>> sessions;
    std::vector<SimRecordedRequest> recorded;

    std::unique_ptr<tcp::acceptor> lanAcceptor;
    std::unique_ptr<tcp::acceptor> relayAcceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::io_context context;  // last: destroyed first

    void start() {
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        tls.use_certificate_chain(asio::buffer(config.certificates.serverCertificate));
        tls.use_private_key(asio::buffer(config.certificates.serverKey), asio::ssl::context::pem);
        lanAcceptor = std::make_unique<tcp::acceptor>(context);
        relayAcceptor = std::make_unique<tcp::acceptor>(context);
        listen(*lanAcceptor, config.lanPort);
        listen(*relayAcceptor, config.relayPort);
        asio::co_spawn(context, acceptLoop(this, lanAcceptor.get(), false), asio::detached);
        asio::co_spawn(context, acceptLoop(this, relayAcceptor.get(), true), asio::detached);
        work.emplace(context.get_executor());
        for (std::size_t i = 0; i < std::max<std::size_t>(1, config.threads); ++i) {
            threads.emplace_back([this] { context.run(); });
        }
    }

    void listen(tcp::acceptor& acceptor, std::uint16_t port) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }

    void stop() {
        if (stopped.exchange(true)) {
            return;
        }
        sntp.stop();
        asio::post(context, [this] {
            boost::system::error_code ignored;
            lanAcceptor->close(ignored);
            relayAcceptor->close(ignored);
        });
        work.reset();
        context.stop();
        for (auto& thread : threads) {
            thread.join();
        }
        threads.clear();
    }

    static asio::awaitable<void> acceptLoop(Impl* self, tcp::acceptor* acceptor, bool relay) {
        while (!self->stopped) {
            auto [error, socket] = co_await acceptor->async_accept(asio::make_strand(self->context), kTuple);
            if (error) {
                if (error == asio::error::operation_aborted) {
                    co_return;
                }
                continue;
            }
            asio::co_spawn(socket.get_executor(), serve(self, std::move(socket), relay), asio::detached);
        }
    }

    static asio::awaitable<void> serve(Impl* self, tcp::socket socket, bool relay) {
        TlsStream stream(std::move(socket), self->tls);
        auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (handshakeError) {
            co_return;
        }
        beast::flat_buffer buffer;
        while (!self->stopped) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            parser.body_limit(kMaxUploadBytes);
            auto [readError, bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
            if (readError) {
                co_return;
            }
            Request request = parser.release();
            const bool keepAlive = request.keep_alive();
            std::string target(request.target());
            auto answer = self->authorize(request, relay, target);
            const auto route = self->routeName(request.method(), target);
            self->record(request, relay, target);
            if (!answer && websocket::is_upgrade(request) && route == "events") {
                if (self->state.refuseEvents()) {
                    answer = error(http::status::service_unavailable, "events_unavailable");
                } else {
                    co_await serveEvents(self, std::move(stream), std::move(request));
                    co_return;
                }
            }
            if (!answer) {
                answer = co_await self->scripted(route);
            }
            if (!answer) {
                answer = co_await self->handle(request, target, route);
            }
            if (answer->hang) {
                co_await hangForever(stream.get_executor());
                co_return;
            }
            const bool written = co_await self->write(stream, request, *answer, keepAlive);
            if (!written || !keepAlive) {
                break;
            }
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).close(ignored);
    }

    static asio::awaitable<void> hangForever(asio::any_io_executor executor) {
        asio::steady_timer timer(executor, std::chrono::hours(24));
        co_await timer.async_wait(kTuple);
    }

    void record(const Request& request, bool relay, const std::string& target) {
        SimRecordedRequest entry;
        entry.listener = relay ? "relay" : "lan";
        entry.method = std::string(request.method_string());
        entry.target = target;
        for (const auto& field : request) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            const bool secret = name == "authorization" || name == "x-quarn-lan-credential";
            entry.headers[name] = secret ? "present" : std::string(field.value());
        }
        entry.body = request.method() == http::verb::put ? std::to_string(request.body().size()) + " bytes"
                                                         : request.body();
        if (config.onRequest) {
            config.onRequest(entry);
        }
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(entry));
    }

    // Checks the listener's rules; an answer when the request is refused. `target` loses the relay's prefix.
    std::optional<Answer> authorize(const Request& request, bool relay, std::string& target) {
        if (relay) {
            const std::string prefix = "/consoles/";
            if (!target.starts_with(prefix)) {
                return relayFault(http::status::bad_gateway, "no-console-named");
            }
            const auto end = target.find('/', prefix.size());
            const auto id = percentDecode(target.substr(prefix.size(), end - prefix.size()));
            if (state.relayDown()) {
                return relayFault(http::status::bad_gateway, "console-unreachable");
            }
            if (id != config.consoleId) {
                return relayFault(http::status::bad_gateway, "unknown-console");
            }
            target = end == std::string::npos ? "/" : target.substr(end);
        }
        const auto path = target.substr(0, target.find('?'));
        if (path == "/v1/health") {
            return std::nullopt;
        }
        const auto authorization = request.find(http::field::authorization);
        if (authorization == request.end() ||
            authorization->value() != "Bearer " + state.token().value_or(config.token)) {
            return error(http::status::unauthorized, "invalid_token");
        }
        if (!relay) {
            const auto credential = request.find("X-Quarn-Lan-Credential");
            if (credential == request.end() ||
                credential->value() != common::Base64::encode(config.lanUser + ":" + config.lanToken)) {
                return error(http::status::unauthorized, "lan_credential_rejected");
            }
        }
        return std::nullopt;
    }

    std::string routeName(http::verb method, const std::string& target) const {
        const auto parts = splitPath(std::string_view(target).substr(0, target.find('?')));
        if (parts.size() < 2 || parts[0] != "v1") {
            return "";
        }
        const auto& head = parts[1];
        const auto n = parts.size();
        if (n == 2 && head == "session")
            return "session";
        if (n == 2 && head == "health")
            return "health";
        if (n == 2 && head == "events")
            return "events";
        if (n == 3 && head == "sync" && parts[2] == "rank")
            return "rank";
        if (n == 3 && head == "root" && parts[2] == "children")
            return "root";
        if (n == 4 && head == "services" && parts[3] == "settings")
            return "settings";
        if (n == 2 && head == "changes")
            return "changes";
        if (n == 2 && head == "quota")
            return "quota";
        if (n == 2 && head == "storage")
            return "storage";
        if (n == 3 && head == "storage" && parts[2] == "pools")
            return "pools";
        if (n == 2 && head == "share-links")
            return "share-info";
        if (n == 3 && head == "share-links")
            return method == http::verb::delete_ ? "share-delete" : "share-update";
        if (head == "items" && n == 3) {
            return method == http::verb::patch ? "modify" : method == http::verb::delete_ ? "delete" : "item";
        }
        if (head == "items" && n == 4) {
            const auto& what = parts[3];
            if (what == "children")
                return method == http::verb::post ? "create" : "children";
            if (what == "thumbnail")
                return "thumbnail";
            if (what == "content")
                return method == http::verb::put ? "upload" : "content";
            if (what == "share-links")
                return method == http::verb::post ? "share-create" : "share-list";
        }
        return "";
    }

    asio::awaitable<std::optional<Answer>> scripted(const std::string& route) {
        if (const auto delay = state.delay(route)) {
            if (*delay < 0) {
                Answer answer;
                answer.hang = true;
                co_return answer;
            }
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*delay));
            co_await timer.async_wait(kTuple);
        }
        if (const auto fault = state.takeFault(route)) {
            Answer answer;
            answer.status = static_cast<http::status>(fault->status);
            answer.body = fault->body;
            answer.truncated = fault->truncated;
            co_return answer;
        }
        co_return std::nullopt;
    }

    static bool isFileRoute(const std::string& route) {
        static const std::vector<std::string> routes{"rank",   "root",      "changes", "children",
                                                     "item",   "thumbnail", "create",  "modify",
                                                     "delete", "content",   "upload"};
        return std::find(routes.begin(), routes.end(), route) != routes.end();
    }

    asio::awaitable<Answer> handle(const Request& request, const std::string& target,
                                   const std::string& route) {
        const auto question = target.find('?');
        const auto parts = splitPath(std::string_view(target).substr(0, question));
        const auto query =
            parseQuery(question == std::string::npos ? std::string_view()
                                                     : std::string_view(target).substr(question + 1));
        const auto method = request.method();
        if (route.empty()) {
            co_return error(http::status::not_implemented, "no_route");
        }
        const auto expect = [&](http::verb wanted) { return method == wanted; };
        if (isFileRoute(route)) {
            switch (state.fileApiMode()) {
                case SimConsoleState::Mode::absent:
                    co_return error(http::status::not_found, "no_file_api");
                case SimConsoleState::Mode::disabled:
                    co_return json(http::status::forbidden,
                                   {{"error", "service_disabled"}, {"service", "desktopOnDemandSync"}});
                case SimConsoleState::Mode::normal:
                    break;
            }
            if (state.takeNotReady()) {
                co_return error(http::status::service_unavailable, "sync_api_not_ready");
            }
            tree.rescan();
        }
        if (route == "session" && expect(http::verb::post)) {
            co_return json(
                http::status::ok,
                {{"consoleId", config.consoleId}, {"consoleName", config.consoleName}, {"apiVersion", 1}});
        }
        if (route == "health" && expect(http::verb::get)) {
            co_return json(http::status::ok, {{"consoleId", config.consoleId}, {"apiVersion", 1}});
        }
        if (route == "rank" && expect(http::verb::get)) {
            const auto anchor = tree.anchor();
            co_return json(http::status::ok,
                           {{"anchor", anchor}, {"rank", anchor.substr(anchor.find('.') + 1)}});
        }
        if (route == "root" && expect(http::verb::get)) {
            co_return json(http::status::ok, {{"items", itemsJson(tree.children("root", false))}});
        }
        if (route == "settings" && expect(http::verb::get)) {
            co_return settings(parts[2]);
        }
        if (route == "changes" && expect(http::verb::get)) {
            co_return co_await changes(query);
        }
        if (route == "children" && expect(http::verb::get)) {
            co_return children(parts[2], query);
        }
        if (route == "item" && expect(http::verb::get)) {
            const auto item = tree.item(parts[2]);
            co_return item ? json(http::status::ok, item->toJson())
                           : error(http::status::not_found, "no_such_item");
        }
        if (route == "thumbnail" && expect(http::verb::get)) {
            co_return thumbnail(parts[2]);
        }
        if (route == "create" && expect(http::verb::post)) {
            co_return createFolder(parts[2], request.body());
        }
        if (route == "modify" && expect(http::verb::patch)) {
            co_return modify(parts[2], request);
        }
        if (route == "delete" && expect(http::verb::delete_)) {
            co_return remove(parts[2], request);
        }
        if (route == "content" && expect(http::verb::get)) {
            co_return content(parts[2], request);
        }
        if (route == "upload" && expect(http::verb::put)) {
            co_return upload(parts[2], request, query);
        }
        if (route == "quota" && expect(http::verb::get)) {
            co_return quota();
        }
        if (route == "pools" && expect(http::verb::get)) {
            co_return json(http::status::ok, {{"pools", state.pools()}});
        }
        if (route == "storage" && expect(http::verb::get)) {
            co_return storage();
        }
        if (route.starts_with("share-")) {
            co_return shareLinks(route, parts, request);
        }
        co_return error(http::status::method_not_allowed, "method_not_allowed");
    }

    static nlohmann::json itemsJson(const std::vector<SimItem>& items) {
        auto list = nlohmann::json::array();
        for (const auto& item : items) {
            list.push_back(item.toJson());
        }
        return list;
    }

    Answer settings(const std::string& service) {
        switch (state.settingsMode()) {
            case SimConsoleState::Mode::absent:
                return error(http::status::not_found, "no_such_service");
            case SimConsoleState::Mode::disabled:
                return json(http::status::forbidden, {{"error", "service_disabled"}, {"service", service}});
            case SimConsoleState::Mode::normal:
                break;
        }
        if (service != "desktopOnDemandSync") {
            return error(http::status::not_found, "no_such_service");
        }
        return json(http::status::ok, {{"data", {{"enable", state.adminEnabled()}}}});
    }

    static std::optional<long long> number(const std::map<std::string, std::string>& query,
                                           const char* name) {
        const auto found = query.find(name);
        if (found == query.end()) {
            return std::nullopt;
        }
        try {
            std::size_t used = 0;
            const auto value = std::stoll(found->second, &used);
            return used == found->second.size() ? std::optional<long long>(value) : std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    asio::awaitable<Answer> changes(const std::map<std::string, std::string>& query) {
        const auto anchor = query.find("anchor");
        if (anchor == query.end()) {
            co_return error(http::status::bad_request, "anchor_required");
        }
        switch (tree.checkAnchor(anchor->second)) {
            case SimFileTree::AnchorState::malformed:
                co_return error(http::status::bad_request, "bad_anchor");
            case SimFileTree::AnchorState::expired:
                co_return error(http::status::gone, "anchor_expired");
            case SimFileTree::AnchorState::valid:
                break;
        }
        const auto limit =
            static_cast<std::size_t>(std::clamp<long long>(number(query, "limit").value_or(100), 1, 1000));
        const auto wait =
            std::chrono::seconds(std::clamp<long long>(number(query, "wait").value_or(0), 0, 60));
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto page = tree.changesAfter(anchor->second, limit);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (page.changes.empty() && std::chrono::steady_clock::now() < deadline && !stopped) {
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(kTuple);
            tree.rescan();
            page = tree.changesAfter(anchor->second, limit);
        }
        co_return json(http::status::ok, {{"changes", page.changes},
                                          {"hasMore", page.hasMore},
                                          {"reloadQuarns", false},
                                          {"anchor", page.anchor}});
    }

    Answer children(const std::string& id, const std::map<std::string, std::string>& query) {
        const auto parent = tree.item(id);
        if (!parent || !parent->folder) {
            return error(http::status::not_found, "no_such_folder");
        }
        const auto limit =
            static_cast<std::size_t>(std::clamp<long long>(number(query, "limit").value_or(1000), 1, 100000));
        const auto cursor = query.contains("cursor") ? number(query, "cursor") : std::optional<long long>(0);
        if (!cursor || *cursor < 0) {
            return error(http::status::unprocessable_entity, "bad_cursor");
        }
        const auto recursive = query.contains("recursive") && query.at("recursive") == "true";
        const auto all = tree.children(id, recursive);
        const auto start = std::min<std::size_t>(static_cast<std::size_t>(*cursor), all.size());
        const auto end = std::min(all.size(), start + limit);
        const std::vector<SimItem> page(all.begin() + static_cast<std::ptrdiff_t>(start),
                                        all.begin() + static_cast<std::ptrdiff_t>(end));
        return json(http::status::ok, {{"items", itemsJson(page)},
                                       {"cursor", end < all.size() ? nlohmann::json(std::to_string(end))
                                                                   : nlohmann::json(nullptr)}});
    }

    Answer thumbnail(const std::string& id) {
        const auto item = tree.item(id);
        if (!item || item->folder) {
            return error(http::status::not_found, "no_such_item");
        }
        const auto extension = std::filesystem::path(item->name).extension().string();
        if (extension != ".png" && extension != ".jpg" && extension != ".jpeg") {
            return error(http::status::not_found, "no_thumbnail");
        }
        Answer answer;
        answer.body = kPng;
        answer.contentType = "image/png";
        return answer;
    }

    Answer createFolder(const std::string& parentId, const std::string& body) {
        const auto parent = tree.item(parentId);
        if (!parent || !parent->folder) {
            return error(http::status::not_found, "no_such_folder");
        }
        const auto request = nlohmann::json::parse(body, nullptr, false);
        if (!request.is_object() || !request.contains("name") || !request["name"].is_string() ||
            !validName(request["name"].get<std::string>())) {
            return error(http::status::unprocessable_entity, "bad_name");
        }
        const auto path = tree.pathOf(*parent) / request["name"].get<std::string>();
        std::error_code failure;
        if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
            return error(http::status::conflict, "exists");
        }
        std::filesystem::create_directory(path, failure);
        if (failure) {
            return error(http::status::internal_server_error, "create_failed");
        }
        tree.rescan();
        const auto relative = path.lexically_relative(tree.root()).generic_string();
        const auto created = tree.item(SimFileTree::idFor(relative));
        return created ? json(http::status::created, created->toJson())
                       : error(http::status::internal_server_error, "create_failed");
    }

    Answer modify(const std::string& id, const Request& request) {
        const auto item = tree.item(id);
        if (!item || id == "root") {
            return error(http::status::not_found, "no_such_item");
        }
        if (const auto tag = ifMatch(request); tag && *tag != item->mtag()) {
            return error(http::status::precondition_failed, "mtag_mismatch");
        }
        const auto body = nlohmann::json::parse(request.body(), nullptr, false);
        if (!body.is_object() || !body.contains("action") || !body["action"].is_string()) {
            return error(http::status::unprocessable_entity, "bad_action");
        }
        const auto action = body["action"].get<std::string>();
        auto name = item->name;
        auto folder = tree.pathOf(*item).parent_path();
        if (action == "rename" || action == "renameAndMove") {
            if (!body.contains("name") || !body["name"].is_string() ||
                !validName(body["name"].get<std::string>())) {
                return error(http::status::unprocessable_entity, "bad_name");
            }
            name = body["name"].get<std::string>();
        }
        if (action == "move" || action == "renameAndMove") {
            const auto parent = body.contains("parentId") && body["parentId"].is_string()
                                    ? tree.item(body["parentId"].get<std::string>())
                                    : std::nullopt;
            if (!parent || !parent->folder) {
                return error(http::status::not_found, "no_such_folder");
            }
            folder = tree.pathOf(*parent);
        }
        if (action != "rename" && action != "move" && action != "renameAndMove") {
            return error(http::status::unprocessable_entity, "bad_action");
        }
        const auto destination = folder / name;
        if (std::filesystem::exists(std::filesystem::symlink_status(destination))) {
            return error(http::status::conflict, "exists");
        }
        std::error_code failure;
        std::filesystem::rename(tree.pathOf(*item), destination, failure);
        if (failure) {
            return error(http::status::internal_server_error, "rename_failed");
        }
        tree.rescan();
        const auto moved =
            tree.item(SimFileTree::idFor(destination.lexically_relative(tree.root()).generic_string()));
        return moved ? json(http::status::ok, moved->toJson())
                     : error(http::status::internal_server_error, "rename_failed");
    }

    Answer remove(const std::string& id, const Request& request) {
        const auto item = tree.item(id);
        if (!item || id == "root") {
            return error(http::status::not_found, "no_such_item");
        }
        if (const auto tag = ifMatch(request); tag && *tag != item->ctag()) {
            return error(http::status::precondition_failed, "ctag_mismatch");
        }
        std::error_code failure;
        std::filesystem::remove_all(tree.pathOf(*item), failure);
        if (failure) {
            return error(http::status::internal_server_error, "delete_failed");
        }
        tree.rescan();
        return json(http::status::ok, {{"anchor", tree.anchor()}});
    }

    Answer content(const std::string& id, const Request& request) {
        const auto item = tree.item(id);
        if (!item || item->folder) {
            return error(http::status::not_found, "no_such_file");
        }
        if (const auto tag = ifMatch(request); tag && *tag != item->ctag()) {
            return error(http::status::precondition_failed, "ctag_mismatch");
        }
        const auto range = request.find(http::field::range);
        if (range == request.end()) {
            Answer answer;
            answer.contentType = "application/octet-stream";
            answer.file = tree.pathOf(*item);
            answer.fileSize = item->size;
            return answer;
        }
        const std::string text(range->value());
        unsigned long long first = 0;
        unsigned long long last = 0;
        if (std::sscanf(text.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || last < first) {
            return error(http::status::range_not_satisfiable, "bad_range");
        }
        if (first >= item->size) {
            return error(http::status::range_not_satisfiable, "bad_range");
        }
        last = std::min<unsigned long long>(last, item->size - 1);
        std::ifstream in(tree.pathOf(*item), std::ios::binary);
        std::string bytes(last - first + 1, '\0');
        in.seekg(static_cast<std::streamoff>(first));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        Answer answer;
        answer.status = http::status::partial_content;
        answer.contentType = "application/octet-stream";
        answer.body = std::move(bytes);
        answer.headers.emplace_back(
            "Content-Range",
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(item->size));
        return answer;
    }

    Answer upload(const std::string& parentId, const Request& request,
                  const std::map<std::string, std::string>& query) {
        const auto parent = tree.item(parentId);
        if (!parent || !parent->folder) {
            return error(http::status::not_found, "no_such_folder");
        }
        if (parentId == "root") {
            return error(http::status::unprocessable_entity, "bad_parent");
        }
        const auto name = query.contains("name") ? query.at("name") : std::string();
        if (!validName(name)) {
            return error(http::status::unprocessable_entity, "bad_name");
        }
        const auto path = tree.pathOf(*parent) / name;
        const auto existing =
            tree.item(SimFileTree::idFor(path.lexically_relative(tree.root()).generic_string()));
        if (existing && query.contains("ifNotExists") && query.at("ifNotExists") == "true") {
            return error(http::status::conflict, "exists");
        }
        if (existing && existing->folder) {
            return error(http::status::conflict, "exists");
        }
        if (const auto tag = ifMatch(request); tag && (!existing || *tag != existing->ctag())) {
            return error(http::status::precondition_failed, "ctag_mismatch");
        }
        const auto quarn = tree.item(parent->quarnId.empty() ? parentId : parent->quarnId);
        if (quarn) {
            const auto limit = state.quotaLimit(quarn->name);
            const auto used = tree.usageByQuarn()[quarn->id] - (existing ? existing->size : 0);
            if (limit > 0 && used + request.body().size() > limit) {
                return json(http::status::insufficient_storage,
                            {{"error", "quota_exceeded"}, {"quarnId", quarn->id}});
            }
        }
        const auto temporary = tree.pathOf(*parent) / (".upload-" + std::to_string(std::random_device{}()));
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(request.body().data(), static_cast<std::streamsize>(request.body().size()));
            if (!out) {
                return error(http::status::internal_server_error, "write_failed");
            }
        }
        std::error_code failure;
        std::filesystem::rename(temporary, path, failure);
        if (failure) {
            std::filesystem::remove(temporary, failure);
            return error(http::status::internal_server_error, "write_failed");
        }
        tree.rescan();
        const auto stored =
            tree.item(SimFileTree::idFor(path.lexically_relative(tree.root()).generic_string()));
        return stored ? json(existing ? http::status::ok : http::status::created, stored->toJson())
                      : error(http::status::internal_server_error, "write_failed");
    }

    Answer quota() {
        tree.rescan();
        const auto usage = tree.usageByQuarn();
        auto quarns = nlohmann::json::array();
        for (const auto& quarn : tree.children("root", false)) {
            if (!quarn.folder) {
                continue;
            }
            const auto used = usage.contains(quarn.id) ? usage.at(quarn.id) : 0;
            quarns.push_back({{"id", quarn.id},
                              {"name", quarn.name},
                              {"limit", state.quotaLimit(quarn.name)},
                              {"used", used}});
        }
        return json(http::status::ok, {{"quarns", quarns}});
    }

    Answer storage() {
        auto pools = nlohmann::json::array();
        for (const auto& pool : state.pools()) {
            pools.push_back({{"number", pool.value("number", 0)},
                             {"status", state.storageMissing() ? "missing" : "normal"}});
        }
        return json(http::status::ok, {{"pools", pools}});
    }

    Answer shareLinks(const std::string& route, const std::vector<std::string>& parts,
                      const Request& request) {
        if (route == "share-info") {
            return json(http::status::ok, {{"enabled", state.shareLinksEnabled()}});
        }
        if (!state.shareLinksEnabled()) {
            return error(http::status::forbidden, "share_links_disabled");
        }
        if (route == "share-list") {
            if (!tree.item(parts[2])) {
                return error(http::status::not_found, "no_such_item");
            }
            auto shares = nlohmann::json::array();
            for (const auto& link : state.linksOf(parts[2])) {
                shares.push_back(link.toJson());
            }
            return json(http::status::ok, {{"shares", shares}});
        }
        const auto params = nlohmann::json::parse(request.body(), nullptr, false);
        if (route == "share-create") {
            if (!tree.item(parts[2])) {
                return error(http::status::not_found, "no_such_item");
            }
            if (!params.is_object()) {
                return error(http::status::unprocessable_entity, "bad_params");
            }
            if (!state.linksOf(parts[2]).empty()) {
                return error(http::status::conflict, "exists");
            }
            const auto link = state.addLink(parts[2], params);
            return json(
                http::status::created,
                {{"shareType", "public"}, {"id", link.id}, {"fileId", link.fileId}, {"token", link.token}});
        }
        if (route == "share-update") {
            if (!params.is_object()) {
                return error(http::status::unprocessable_entity, "bad_params");
            }
            const auto link = state.updateLink(parts[2], params);
            return link ? json(http::status::ok, link->toJson())
                        : error(http::status::not_found, "no_such_link");
        }
        return state.removeLink(parts[2]) ? json(http::status::ok, nlohmann::json::object())
                                          : error(http::status::not_found, "no_such_link");
    }

    asio::awaitable<bool> write(TlsStream& stream, const Request& request, const Answer& answer,
                                bool keepAlive) {
        if (answer.file) {
            co_return co_await writeFile(stream, request, answer, keepAlive);
        }
        http::response<http::string_body> response{answer.status, request.version()};
        response.set(http::field::server, "console-sim");
        response.set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : answer.headers) {
            response.set(name, value);
        }
        response.keep_alive(keepAlive);
        response.body() = answer.body;
        response.prepare_payload();
        if (answer.truncated) {
            response.content_length(answer.body.size() + 1000);
            http::response_serializer<http::string_body> serializer{response};
            auto [headerError, headerBytes] = co_await http::async_write_header(stream, serializer, kTuple);
            if (!headerError) {
                co_await asio::async_write(stream, asio::buffer(answer.body), kTuple);
            }
            co_return false;
        }
        auto [error, bytes] = co_await http::async_write(stream, response, kTuple);
        co_return !error;
    }

    asio::awaitable<bool> writeFile(TlsStream& stream, const Request& request, const Answer& answer,
                                    bool keepAlive) {
        const int fd = ::open(answer.file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            co_return co_await write(stream, request, error(http::status::not_found, "no_such_file"),
                                     keepAlive);
        }
        http::response<http::buffer_body> response{http::status::ok, request.version()};
        response.set(http::field::server, "console-sim");
        response.set(http::field::content_type, answer.contentType);
        response.keep_alive(keepAlive);
        response.content_length(answer.fileSize);
        response.body().data = nullptr;
        response.body().more = answer.fileSize > 0;
        http::response_serializer<http::buffer_body> serializer{response};
        auto [headerError, headerBytes] = co_await http::async_write_header(stream, serializer, kTuple);
        bool ok = !headerError;
        const auto stall = state.stallContentAfter();
        std::vector<char> chunk(kChunkBytes);
        std::uint64_t sent = 0;
        while (ok && sent < answer.fileSize) {
            auto wanted = std::min<std::uint64_t>(chunk.size(), answer.fileSize - sent);
            if (stall) {
                if (static_cast<std::int64_t>(sent) >= *stall) {
                    ::close(fd);
                    co_await hangForever(stream.get_executor());
                    co_return false;
                }
                wanted = std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(*stall) - sent);
            }
            const auto got = ::pread(fd, chunk.data(), wanted, static_cast<off_t>(sent));
            if (got <= 0) {
                ok = false;
                break;
            }
            sent += static_cast<std::uint64_t>(got);
            response.body().data = chunk.data();
            response.body().size = static_cast<std::size_t>(got);
            response.body().more = sent < answer.fileSize;
            auto [error, bytes] = co_await http::async_write(stream, serializer, kTuple);
            ok = !error || error == http::error::need_buffer;
        }
        ::close(fd);
        co_return ok;
    }

    static asio::awaitable<void> serveEvents(Impl* self, TlsStream stream, Request request) {
        auto session = std::make_shared<EventSession>(websocket::stream<TlsStream>(std::move(stream)));
        auto [acceptError] = co_await session->ws.async_accept(request, kTuple);
        if (acceptError) {
            co_return;
        }
        {
            std::lock_guard lock(self->mutex);
            self->sessions.push_back(session);
        }
        asio::co_spawn(session->ws.get_executor(), writeEvents(session), asio::detached);
        beast::flat_buffer buffer;
        while (true) {
            auto [error, bytes] = co_await session->ws.async_read(buffer, kTuple);
            if (error) {
                break;
            }
            buffer.consume(buffer.size());
        }
        session->closed = true;
        session->wake.cancel();
        std::lock_guard lock(self->mutex);
        std::erase_if(self->sessions, [&](const auto& weak) {
            const auto held = weak.lock();
            return !held || held == session;
        });
    }

    static asio::awaitable<void> writeEvents(std::shared_ptr<EventSession> session) {
        while (!session->closed) {
            if (session->outbox.empty()) {
                session->wake.expires_after(std::chrono::hours(24));
                co_await session->wake.async_wait(kTuple);
                continue;
            }
            const std::string message = std::move(session->outbox.front());
            session->outbox.pop_front();
            session->ws.text(true);
            auto [error, bytes] = co_await session->ws.async_write(asio::buffer(message), kTuple);
            if (error) {
                co_return;
            }
        }
    }

    std::vector<std::shared_ptr<EventSession>> openSessions() const {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<EventSession>> open;
        for (const auto& weak : sessions) {
            if (auto session = weak.lock()) {
                open.push_back(std::move(session));
            }
        }
        return open;
    }
};

ConsoleSimServer::ConsoleSimServer(ConsoleSimConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {
    impl_->start();
}

ConsoleSimServer::~ConsoleSimServer() {
    stop();
}

void ConsoleSimServer::stop() {
    impl_->stop();
}

const ConsoleSimConfig& ConsoleSimServer::config() const {
    return impl_->config;
}

std::uint16_t ConsoleSimServer::lanPort() const {
    return impl_->lanAcceptor->local_endpoint().port();
}

std::uint16_t ConsoleSimServer::relayPort() const {
    return impl_->relayAcceptor->local_endpoint().port();
}

std::string ConsoleSimServer::lanBaseUrl() const {
    return "https://127.0.0.1:" + std::to_string(lanPort());
}

std::string ConsoleSimServer::relayBaseUrl() const {
    return "https://127.0.0.1:" + std::to_string(relayPort());
}

std::uint16_t ConsoleSimServer::sntpPort() const {
    return impl_->sntp.port();
}

std::string ConsoleSimServer::sntpAddress() const {
    return impl_->sntp.address();
}

SimConsoleState& ConsoleSimServer::state() {
    return impl_->state;
}

SimFileTree& ConsoleSimServer::tree() {
    return impl_->tree;
}

SimSntpServer& ConsoleSimServer::sntp() {
    return impl_->sntp;
}

std::size_t ConsoleSimServer::pushEvent(const std::string& messageType, const std::string& eventType,
                                        const nlohmann::json& payload) {
    const auto message =
        nlohmann::json{{"messageType", messageType}, {"eventType", eventType}, {"payload", payload}}.dump();
    const auto sessions = impl_->openSessions();
    for (const auto& session : sessions) {
        asio::post(session->ws.get_executor(), [session, message] {
            session->outbox.push_back(message);
            session->wake.cancel();
        });
    }
    return sessions.size();
}

void ConsoleSimServer::dropEventChannels() {
    for (const auto& session : impl_->openSessions()) {
        asio::post(session->ws.get_executor(), [session] {
            boost::system::error_code ignored;
            auto& socket = beast::get_lowest_layer(session->ws);
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        });
    }
}

std::size_t ConsoleSimServer::eventChannelCount() const {
    return impl_->openSessions().size();
}

std::vector<SimRecordedRequest> ConsoleSimServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

void ConsoleSimServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

}  // namespace quarn::tools
