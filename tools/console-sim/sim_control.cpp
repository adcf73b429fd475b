/*
 * Carries commands to a running simulated console over a Unix socket, and holds both ends of that
 * exchange. On the sending side, simCommandFromWords() turns command-line words into a JSON
 * command and sendSimCommand() sends it as one line and waits for the reply. On the receiving
 * side, SimControlServer accepts connections on its own thread and gives each to a ControlSession,
 * which passes the line to runSimCommand() and writes back one JSON line. runSimCommand() handles
 * what needs the live server and leaves the rest to the console's state. The console is held by
 * reference and must outlive the control server.
 */
#include "sim_control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

#include "console_sim_server.hpp"
#include "platform/foundation/unix_socket_address.hpp"

namespace quarn::tools {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// Also appended to the errors for missing or unknown words, so a verb added to
// simCommandFromWords() needs its line here too.
constexpr const char* kUsage =
    "console-sim ctl --state-dir DIR COMMAND\n"
    "commands:\n"
    "  event MESSAGE_TYPE [EVENT_TYPE [PAYLOAD_JSON]]   push a console event\n"
    "  admin on|off                                     the on-demand-sync switch\n"
    "  settings normal|absent|disabled                  service settings: 404 / 403 service_disabled\n"
    "  file-api normal|absent|disabled                  root listing 404 / file requests 403\n"
    "  not-ready COUNT                                  the next file requests answer sync_api_not_ready\n"
    "  fault ROUTE STATUS [COUNT [BODY [FRAMING]]]      answer a route with a status; FRAMING: normal,\n"
    "                                                   close (Connection: close), http10, untilClose (no\n"
    "                                                   length) or drop (no answer), all but normal then\n"
    "                                                   closing (json: {...,\"framing\": FRAMING})\n"
    "  delay ROUTE MILLISECONDS                         delay a route (-1: never answer)\n"
    "  stall-content BYTES                              downloads stop after BYTES (-1: never)\n"
    "  clear-faults                                     drop faults, delays and stalls\n"
    "  drop-events                                      close the event channels\n"
    "  refuse-events on|off                             refuse new event channels\n"
    "  relay up|down                                    the relay answers relay faults\n"
    "  lan-credential USER TOKEN                        the LAN credential accepted from now on\n"
    "  share-links on|off\n"
    "  storage missing|present\n"
    "  quota QUARN_NAME LIMIT_BYTES\n"
    "  refuse-uploads on|off                            uploads answer 507 quota_exceeded without a quarnId\n"
    "  clock-offset SECONDS                             the SNTP clock's lead (negative: behind)\n"
    "  close-idle                                       close the connections kept waiting for a request\n"
    "  reset-peak                                       peakRequestConnections from the connections now\n"
    "  requests TARGET_PREFIX                           how many recorded requests have a target so "
    "beginning\n"
    "  status                                           ports, clock offset, connections, event channels\n"
    "  json COMMAND_JSON";

// The word given as `on` yields true whatever it means, so the caller's order decides the sense:
// ("missing", "present") makes "missing" true.
bool onOff(const std::string& word, const char* on, const char* off) {
    if (word == on) {
        return true;
    }
    if (word == off) {
        return false;
    }
    throw std::invalid_argument(std::string("expected ") + on + " or " + off + "\n" + kUsage);
}

// The whole word must be used up: for "12ab" stoi stops after 2 of 4 characters, and the word is
// refused. Values outside the range of int make stoi throw and end in the same error; larger byte
// counts can go through the json verb.
int integer(const std::string& word) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(word, &used);
        if (used == word.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("not a number: " + word);
}

double seconds(const std::string& word) {
    try {
        std::size_t used = 0;
        const double value = std::stod(word, &used);
        // stod also accepts "inf" and "nan", which JSON cannot express as numbers, so they are
        // refused here.
        if (used == word.size() && std::isfinite(value)) {
            return value;
        }
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("not a number of seconds: " + word);
}

// The answer to one command line.
nlohmann::json answerTo(ConsoleSimServer& console, const std::string& line) {
    // Parsed without exceptions: this runs in a handler on the control thread, where an escaping
    // exception would end the whole process. Bad input comes back as a discarded value and becomes
    // an ordinary error answer.
    const auto command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_discarded()) {
        return {{"ok", false}, {"error", "not JSON"}};
    }
    return runSimCommand(console, command);
}

// Asks the kernel for the user id of the process at the other end, which the peer does not supply
// itself. A failed query counts as a stranger.
bool peerIsUs(Local::socket& socket) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    return ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == ::getuid();
}

// One control connection: reads a command line, writes its answer and closes; closed at once when its
// time is up. Lives on the control thread, kept alive by its pending handlers.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
  public:
    // The timer takes its executor from socket_, which is initialised before it; the parameter has
    // been moved from by then. The buffer's limit bounds how much a peer can make the session
    // hold.
    ControlSession(ConsoleSimServer& console, Local::socket socket)
        : console_(console),
          socket_(std::move(socket)),
          deadline_(socket_.get_executor()),
          input_(SimControlServer::kMaxCommandBytes) {}

    // Must be called on an object already owned by a shared_ptr, since the handlers take
    // shared_from_this().
    void start(std::chrono::milliseconds limit) {
        // No handler has been started yet, so returning drops the last reference and the socket
        // closes without an answer.
        if (!peerIsUs(socket_)) {
            return;
        }
        // One deadline covers reading the command and writing the answer; it is not renewed in
        // between.
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this()](boost::system::error_code error) {
            // A cancelled wait arrives here with an error and does nothing but release its hold on
            // the session.
            if (!error) {
                self->close();
            }
        });
        // A line that fills the buffer without a newline ends the read with an error, and answer()
        // then closes without replying.
        asio::async_read_until(socket_, input_, '\n',
                               [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                                   self->answer(error);
                               });
    }

  private:
    void answer(boost::system::error_code error) {
        // End of input is let through, so a peer may shut down its sending side instead of ending
        // the line with a newline. After a timeout the aborted read also lands here and just
        // closes again.
        if (error && error != asio::error::eof) {
            close();
            return;
        }
        // Takes the whole buffer, not just up to the newline, so a second command sent in the same
        // go makes the text invalid JSON.
        const std::string line{std::istreambuf_iterator<char>(&input_), std::istreambuf_iterator<char>()};
        // Kept in a member because the asynchronous write reads from it after this function has
        // returned.
        output_ = answerTo(console_, line).dump() + "\n";
        asio::async_write(
            socket_, asio::buffer(output_),
            [self = shared_from_this()](boost::system::error_code, std::size_t) { self->close(); });
    }

    void close() {
        // Without this the pending wait would keep the session alive until the full limit had
        // passed. Closing twice does no harm.
        deadline_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    ConsoleSimServer& console_;
    Local::socket socket_;
    asio::steady_timer deadline_;
    asio::streambuf input_;
    std::string output_;
};

}  // namespace

struct SimControlServer::Impl {
    Impl(ConsoleSimServer& c, std::filesystem::path p, std::chrono::milliseconds limit)
        : console(c), path(std::move(p)), exchangeLimit(limit), acceptor(context), retry(context) {}

    // Accepts until the context stops; after a failed accept (out of descriptors, say) it waits a moment
    // rather than spinning.
    void accept() {
        // One accept is pending at a time, and each outcome but an abort leads to the next one,
        // directly or through the timer.
        acceptor.async_accept([this](boost::system::error_code error, Local::socket socket) {
            if (error == asio::error::operation_aborted) {
                return;
            }
            if (error) {
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](boost::system::error_code waited) {
                    if (!waited) {
                        accept();
                    }
                });
                return;
            }
            // The temporary pointer goes away after this statement; from then on the session lives
            // by the handlers that start() registered.
            std::make_shared<ControlSession>(console, std::move(socket))->start(exchangeLimit);
            // Called again without waiting for the session, so a slow peer does not keep others
            // from connecting.
            accept();
        });
    }

    ConsoleSimServer& console;
    std::filesystem::path path;
    std::chrono::milliseconds exchangeLimit;
    // Declared before the acceptor and the timer, which are built on it, so it is constructed
    // before them and destroyed after them.
    asio::io_context context;
    Local::acceptor acceptor;
    asio::steady_timer retry;
    std::thread thread;
};

SimControlServer::SimControlServer(ConsoleSimServer& console, std::filesystem::path socketPath,
                                   std::chrono::milliseconds exchangeLimit)
    : impl_(std::make_unique<Impl>(console, std::move(socketPath), exchangeLimit)) {
    // A socket file left by an earlier run would make bind fail. Removing a path that does not
    // exist is not an error.
    std::filesystem::remove(impl_->path);
    impl_->acceptor.open(Local());
    const platform::UnixSocketAddress address(impl_->path);
    impl_->acceptor.bind(Local::endpoint(address.text()));
    impl_->acceptor.listen();
    // The first accept is queued before the thread starts, because run() returns at once when the
    // context has no work.
    impl_->accept();
    // The thread holds a plain pointer to Impl, so the destructor has to join it before Impl goes.
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

SimControlServer::~SimControlServer() {
    // Stopping the context leaves every session's handlers unrun; destroying it (with Impl) closes their
    // sockets.
    impl_->context.stop();
    // The stop must come first: with an accept or retry pending, run() would not return and the
    // join would wait forever. After the join nothing else touches the acceptor.
    impl_->thread.join();
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(impl_->path, ignored);
}

// Reports failure in the answer rather than by throwing: the catch below turns any standard
// exception, including the JSON library's type errors, into "ok": false with its message.
nlohmann::json runSimCommand(ConsoleSimServer& console, const nlohmann::json& command) {
    try {
        if (!command.is_object() || !command.contains("command") || !command["command"].is_string()) {
            throw std::invalid_argument("a command is an object with a \"command\" text");
        }
        const auto name = command["command"].get<std::string>();
        if (name == "event") {
            // Missing members become empty texts and an empty object; one of the wrong type throws
            // and is reported as an error.
            const auto delivered = console.pushEvent(command.value("messageType", std::string()),
                                                     command.value("eventType", std::string()),
                                                     command.value("payload", nlohmann::json::object()));
            return {{"ok", true}, {"delivered", delivered}};
        }
        if (name == "dropEvents") {
            console.dropEventChannels();
            return {{"ok", true}};
        }
        if (name == "clockOffset") {
            // The null default makes a missing member fail the number test, so both cases give the
            // same message.
            const auto offset = command.value("seconds", nlohmann::json());
            if (!offset.is_number() || !std::isfinite(offset.get<double>())) {
                throw std::invalid_argument("clockOffset needs \"seconds\", a number");
            }
            console.sntp().setClockOffset(std::chrono::duration<double>(offset.get<double>()));
            return {{"ok", true}};
        }
        if (name == "closeIdle") {
            return {{"ok", true}, {"closed", console.closeIdleConnections()}};
        }
        if (name == "requests") {
            const auto prefix = command.value("prefix", nlohmann::json());
            if (!prefix.is_string()) {
                throw std::invalid_argument("requests needs \"prefix\", a text");
            }
            // Counts by plain text prefix: "/a" matches "/a/1" and "/ab" alike, and an empty
            // prefix counts each recorded request.
            std::size_t count = 0;
            for (const auto& request : console.requests()) {
                count += request.target.starts_with(prefix.get<std::string>()) ? 1 : 0;
            }
            return {{"ok", true}, {"count", count}};
        }
        if (name == "resetPeak") {
            console.resetPeakRequestConnections();
            // Read after the reset, so the answer shows the new starting value and not the old
            // peak.
            return {{"ok", true}, {"peakRequestConnections", console.peakRequestConnections()}};
        }
        if (name == "status") {
            return {{"ok", true},
                    {"consoleId", console.config().consoleId},
                    {"lanPort", console.lanPort()},
                    {"relayPort", console.relayPort()},
                    {"sntpPort", console.sntpPort()},
                    {"clockOffset", console.sntp().clockOffset().count()},
                    {"eventChannels", console.eventChannelCount()},
                    {"acceptedConnections", console.acceptedConnections()},
                    {"openConnections", console.openConnections()},
                    {"peakRequestConnections", console.peakRequestConnections()},
                    {"anchor", console.tree().anchor()}};
        }
        // Reached by each name not handled above. An unknown one throws in apply(), so this ok is
        // not returned for it.
        console.state().apply(command);
        return {{"ok", true}};
    } catch (const std::exception& error) {
        return {{"ok", false}, {"error", error.what()}};
    }
}

// Translates words without contacting the console, so errors here appear before anything is sent.
// Surplus words are ignored.
nlohmann::json simCommandFromWords(const std::vector<std::string>& words) {
    if (words.empty()) {
        throw std::invalid_argument(kUsage);
    }
    const auto& verb = words[0];
    // The count leaves out the verb itself: need(2) for "delay root" finds 2 words where 3 are
    // required, and throws. It must run before words are indexed.
    const auto need = [&](std::size_t count) {
        if (words.size() < count + 1) {
            throw std::invalid_argument(std::string("\"") + verb + "\" needs more words\n" + kUsage);
        }
    };
    if (verb == "event") {
        need(1);
        nlohmann::json command{
            {"command", "event"}, {"messageType", words[1]}, {"eventType", words.size() > 2 ? words[2] : ""}};
        if (words.size() > 3) {
            // The payload has to be valid JSON; the parser throws on anything else, so a bare word
            // needs its own JSON quotes.
            command["payload"] = nlohmann::json::parse(words[3]);
        }
        return command;
    }
    if (verb == "admin") {
        need(1);
        return {{"command", "admin"}, {"enabled", onOff(words[1], "on", "off")}};
    }
    if (verb == "settings" || verb == "file-api") {
        need(1);
        // The mode word is passed on unchecked; the console refuses an unknown one when it applies
        // the command.
        return {{"command", verb == "settings" ? "settings" : "fileApi"}, {"mode", words[1]}};
    }
    if (verb == "not-ready") {
        need(1);
        return {{"command", "notReady"}, {"count", integer(words[1])}};
    }
    if (verb == "fault") {
        need(2);
        nlohmann::json command{{"command", "fault"}, {"route", words[1]}, {"status", integer(words[2])}};
        // The optional words go by position, so a body cannot be given without a count, nor a
        // framing without both.
        if (words.size() > 3) {
            command["count"] = integer(words[3]);
        }
        if (words.size() > 4) {
            command["body"] = words[4];
        }
        if (words.size() > 5) {
            command["framing"] = words[5];
        }
        return command;
    }
    if (verb == "delay") {
        need(2);
        return {{"command", "delay"}, {"route", words[1]}, {"milliseconds", integer(words[2])}};
    }
    if (verb == "stall-content") {
        need(1);
        return {{"command", "stallContent"}, {"afterBytes", integer(words[1])}};
    }
    if (verb == "lan-credential") {
        need(2);
        return {{"command", "lanCredential"}, {"user", words[1]}, {"token", words[2]}};
    }
    if (verb == "clear-faults") {
        return {{"command", "clearFaults"}};
    }
    if (verb == "drop-events") {
        return {{"command", "dropEvents"}};
    }
    if (verb == "refuse-events") {
        need(1);
        return {{"command", "refuseEvents"}, {"enabled", onOff(words[1], "on", "off")}};
    }
    if (verb == "relay") {
        need(1);
        // The word and the member have opposite senses: "up" gives true and is turned into "down":
        // false.
        return {{"command", "relay"}, {"down", !onOff(words[1], "up", "down")}};
    }
    if (verb == "share-links") {
        need(1);
        return {{"command", "shareLinks"}, {"enabled", onOff(words[1], "on", "off")}};
    }
    if (verb == "storage") {
        need(1);
        return {{"command", "storage"}, {"missing", onOff(words[1], "missing", "present")}};
    }
    if (verb == "quota") {
        need(2);
        return {{"command", "quota"}, {"quarn", words[1]}, {"limit", integer(words[2])}};
    }
    if (verb == "refuse-uploads") {
        need(1);
        return {{"command", "refuseUploads"}, {"enabled", onOff(words[1], "on", "off")}};
    }
    if (verb == "clock-offset") {
        need(1);
        return {{"command", "clockOffset"}, {"seconds", seconds(words[1])}};
    }
    if (verb == "close-idle") {
        return {{"command", "closeIdle"}};
    }
    if (verb == "reset-peak") {
        return {{"command", "resetPeak"}};
    }
    if (verb == "requests") {
        need(1);
        return {{"command", "requests"}, {"prefix", words[1]}};
    }
    if (verb == "status") {
        return {{"command", "status"}};
    }
    if (verb == "json") {
        need(1);
        // Sent as it is, which reaches options without a word of their own, such as "truncated"
        // for a fault. Its shape is checked by the receiver.
        return nlohmann::json::parse(words[1]);
    }
    throw std::invalid_argument("unknown command \"" + verb + "\"\n" + kUsage);
}

// Blocks until the reply arrives and sets no time limit of its own. Transport failures throw,
// whereas a command the console refused comes back as a normal answer with "ok": false, which the
// caller has to check.
nlohmann::json sendSimCommand(const std::filesystem::path& socketPath, const nlohmann::json& command) {
    asio::io_context context;
    Local::socket socket(context);
    const platform::UnixSocketAddress address(socketPath);
    boost::system::error_code error;
    socket.connect(Local::endpoint(address.text()), error);
    if (error) {
        throw std::runtime_error("cannot reach console-sim at " + socketPath.string() + ": " +
                                 error.message());
    }
    // dump() without indentation escapes newlines inside texts, so the one added here is the only
    // one and marks the end of the command.
    const auto text = command.dump() + "\n";
    asio::write(socket, asio::buffer(text), error);
    if (error) {
        throw std::runtime_error("cannot send the command: " + error.message());
    }
    asio::streambuf input;
    asio::read_until(socket, input, '\n', error);
    // End of input is not yet a failure, as the answer may have come without a newline. If the
    // console closed without replying, the text is empty and fails the JSON check below.
    if (error && error != asio::error::eof) {
        throw std::runtime_error("no answer: " + error.message());
    }
    std::string line{std::istreambuf_iterator<char>(&input), std::istreambuf_iterator<char>()};
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_discarded()) {
        throw std::runtime_error("the answer is not JSON");
    }
    return answer;
}

}  // namespace quarn::tools
