/*
 * Processes of one user exchange JSON notifications over Unix datagram sockets that sit in a
 * shared bus folder. A post encodes the message once and sends it to every other socket listed in
 * that folder. An incoming datagram is read and checked on a pool thread, then handed to the main
 * loop, which calls the matching observers or the one handler waiting for that reply. One mutex
 * covers the sockets and another the tables of callbacks, and the two are not held together.
 * Opening must follow construction under a shared pointer, because the pending read holds only a
 * weak reference to the state.
 */
#include "platform/foundation/distributed_notification_center.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/foundation/environment.hpp"
#include "platform/foundation/errno_text.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/throttled_drop_log.hpp"
#include "platform/foundation/unix_socket_address.hpp"
#include "runtime/asio.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::size_t kMaxParticipantLength = 64;
// This leaves room for the longest name a centre gives itself: 64 characters of participant, a
// dash, up to 10 digits of a 32-bit pid and ".sock" make 80. Raising kMaxParticipantLength needs
// this checked again, since peers skip files whose names are longer.
constexpr std::size_t kMaxSocketNameLength = 100;
// Datagrams taken per wake-up before the socket is waited on again, so one busy peer cannot hold a thread.
constexpr int kReceiveBatch = 64;
// What the kernel keeps of a send buffer for itself when it checks a datagram's length against it.
constexpr std::size_t kSendBufferReserve = 64;
// How long a message waits for room in a peer's queue before it is dropped for that peer; after such a drop,
// messages to that peer do not wait for a while, so a peer that stopped reading cannot hold every post.
constexpr std::chrono::seconds kStalledPeerPause{1};

void warn(std::string_view text) {
    runtime::diagnostic(runtime::DiagnosticLevel::warn, "Notification bus: " + std::string(text));
}

// The name becomes the start of a file name in the bus folder, so a slash cannot be let in. A
// leading dot is refused because isSocketFileName() refuses it too, and peers would then skip the
// socket.
bool isParticipantName(std::string_view name) {
    if (name.empty() || name.size() > kMaxParticipantLength || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// A reply address names a socket file inside the bus folder and nothing else.
bool isSocketFileName(std::string_view name) {
    // The character set is given with an explicit length of 2, as otherwise the view would end at
    // the NUL and only the slash would be searched for. Refusing slashes keeps a name taken from a
    // message from leading out of the bus folder once it is appended to its path.
    return name.size() > kSocketSuffix.size() && name.size() <= kMaxSocketNameLength &&
           name.ends_with(kSocketSuffix) && name.front() != '.' &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Whether a socket file of the bus folder is that of a centre joined as `participant`:
// "<participant>-<pid>.sock".
bool isSocketOfParticipant(std::string_view fileName, std::string_view participant) {
    if (!fileName.starts_with(participant) || !fileName.ends_with(kSocketSuffix)) {
        return false;
    }
    auto rest = fileName.substr(participant.size());
    rest.remove_suffix(kSocketSuffix.size());
    // What is left between the participant and the suffix must be a dash and at least one digit.
    // For "app", "app-12.sock" leaves "-12" and matches, while "app-beta-12.sock" leaves
    // "-beta-12" and fails at the digit test, so a participant whose name merely starts with
    // another's is not mistaken for it.
    if (rest.size() < 2 || rest.front() != '-') {
        return false;
    }
    rest.remove_prefix(1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether brackets nest no deeper than `limit` (counting outside strings only). Malformed text passes here
// and fails in the parser.
bool nestingWithin(std::string_view text, int limit) {
    // With a limit of 2, {"a":[1]} reaches depth 2 and passes, {"a":[[1]]} reaches 3 and is
    // refused, and {"a":"[["} stays at 1 because brackets in strings are skipped. A backslash
    // hides the next character, so an escaped quote does not end the string.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

std::string encode(const Json& body) {
    // Text that is not valid UTF-8 is replaced rather than failing the whole message.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Device and inode together tell whether a path still leads to the same file. A path alone would
// not do, since another process may have replaced the file under the same name between two looks.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of a socket file owned by the current user at `path`, or nothing for anything else.
std::optional<FileIdentity> ownSocketAt(const fs::path& path) {
    struct stat info {};
    // lstat does not follow symbolic links, so a link in the folder counts as "anything else" even
    // when it points to a socket of ours.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

// Owns one descriptor and closes it unless release() has handed it on. A moved-from or released
// object holds -1 and closes nothing, which lets the functions below throw at any step without
// leaking a socket.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    ~UniqueFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// sent means the kernel queued the datagram, not that the peer has read it. peerGone lets the
// caller remove the file, peerBusy feeds the pause for stalled peers, and failed comes with an
// error number to report.
enum class SendOutcome { sent, peerGone, peerBusy, failed };

// One datagram to `to`, stamped with our credentials, never blocking.
SendOutcome sendDatagram(int fd, const fs::path& to, std::string_view body, bool wait, int& error) {
    // A path that does not fit a socket address ends as an ordinary failure with its error code,
    // so one such peer does not break off a broadcast to the others.
    std::optional<UnixSocketAddress> address;
    try {
        address.emplace(to);
    } catch (const UnixSocketAddressError& failure) {
        error = failure.code().value();
        return SendOutcome::failed;
    }
    // The kernel checks these values against the sending process and refuses false ones from an
    // unprivileged sender. That is why the receiver can decide by them whose message it is.
    ucred credentials{::getpid(), ::geteuid(), ::getegid()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    iovec part{const_cast<char*>(body.data()), body.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(address->get());
    message.msg_namelen = address->size();
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    std::memcpy(CMSG_DATA(header), &credentials, sizeof(ucred));

    // A blocking socket with a send timeout: a peer whose queue is full gets the centre's wait to read.
    if (::sendmsg(fd, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT)) >= 0) {
        return SendOutcome::sent;
    }
    // errno is copied at once, before another call can change it. ECONNREFUSED means the file is
    // there but no socket is bound to it, ENOENT that the file has gone. EAGAIN covers both a full
    // queue without waiting and a wait that ran into the send timeout. An interrupted send counts
    // as busy and is not retried. A datagram too large for the send buffer gives EMSGSIZE and so
    // ends in failed.
    error = errno;
    switch (error) {
        case ECONNREFUSED:
        case ENOENT:
            return SendOutcome::peerGone;
        case EAGAIN:
        case EINTR:
            return SendOutcome::peerBusy;
        default:
            return SendOutcome::failed;
    }
}

// The socket messages are sent from: unbound (replies go to the bound socket named in the message), blocking
// with a send timeout of `peerQueueWait`, so that a burst of messages waits for a peer that is reading
// instead of overflowing its queue (the kernel queues only a few datagrams per socket), while a peer that
// does not read holds the sender for at most that long (see kStalledPeerPause). Its send buffer is
// kSendBufferBytes: the kernel doubles the size asked for and caps it at the system's maximum, and what it
// grants must hold the largest message.
UniqueFd openSendSocket(std::chrono::milliseconds peerQueueWait) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        throw DistributedNotificationError("cannot create the bus's sending socket: " + errnoText(errno));
    }
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(peerQueueWait);
    // The wait is split into whole seconds and the remaining microseconds: 1500 ms become 1 s and
    // 500000 µs. It has to be above zero, because a zero timeval tells the kernel to wait without
    // a limit.
    timeval timeout{static_cast<time_t>(wait.count() / 1000000),
                    static_cast<suseconds_t>(wait.count() % 1000000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        throw DistributedNotificationError("cannot set the bus's send timeout: " + errnoText(errno));
    }
    const int wanted = static_cast<int>(DistributedNotificationCenter::kSendBufferBytes);
    int granted = 0;
    socklen_t grantedSize = sizeof(granted);
    // The granted size is read back because the kernel may cap the request without reporting an
    // error. If setting it fails, the reading is skipped and granted stays 0, so the condition
    // holds as well. This only warns, since messages that fit the smaller buffer can still be
    // sent.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted)) != 0 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &granted, &grantedSize) != 0 ||
        static_cast<std::size_t>(granted) <
            DistributedNotificationCenter::kMaxMessageBytes + kSendBufferReserve) {
        warn("the bus socket's send buffer (" + std::to_string(granted) +
             " bytes) is too small for messages of " +
             std::to_string(DistributedNotificationCenter::kMaxMessageBytes) +
             " bytes; larger ones will not be sent");
    }
    return fd;
}

// One received message before any check. The credentials and the truncation mark travel with the
// bytes, so accept() can refuse the message before it parses anything.
struct Datagram {
    std::string bytes;
    std::optional<ucred> credentials;
    bool truncated = false;
};

// Closes any descriptors a peer passed along; we never accept them.
void closePassedDescriptors(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The header's own length is taken off before dividing: three descriptors give 12 bytes of
        // payload, and 12 / 4 is 3. Each number is copied out with memcpy, as the control data is
        // raw bytes and not an int array.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            ::close(fd);
        }
    }
}

// The kernel attaches credentials only because open() sets SO_PASSCRED on the bound socket. A
// message without them yields nothing here and is dropped later by accept().
std::optional<ucred> credentialsOf(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof(ucred));
            return credentials;
        }
    }
    return std::nullopt;
}

// The next datagram, or nothing when none is waiting (or the socket failed, which is logged).
std::optional<Datagram> receiveDatagram(int fd) {
    Datagram datagram;
    datagram.bytes.resize(DistributedNotificationCenter::kMaxMessageBytes);
    // There is room for the credentials and for 16 descriptors. The kernel discards descriptors
    // that do not fit, so those need no closing here. The alignment is needed because the buffer
    // is read through cmsghdr pointers.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))> control{};
    iovec part{datagram.bytes.data(), datagram.bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_TRUNC makes the result the datagram's real length, so an oversized one is recognised.
    const ssize_t length = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (length < 0) {
        // An empty queue is the normal end of a batch and an interrupted call is left to the next
        // wake-up, so neither is logged.
        if (errno != EAGAIN && errno != EINTR) {
            warn("receiving failed: " + errnoText(errno));
        }
        return std::nullopt;
    }
    closePassedDescriptors(message);
    datagram.credentials = credentialsOf(message);
    datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0 ||
                         static_cast<std::size_t>(length) > DistributedNotificationCenter::kMaxMessageBytes;
    // The length may exceed the buffer because of MSG_TRUNC, hence the minimum: an oversized
    // datagram keeps the part that was stored, and a short one loses the unused tail. An empty
    // datagram stays an empty string and fails later as not being JSON.
    datagram.bytes.resize(std::min(static_cast<std::size_t>(length), datagram.bytes.size()));
    return datagram;
}

// Absent and null both mean "no value", which matches the senders here that write a missing object
// as null. `ok` is only ever set to false, so the caller can pass one flag through several calls
// and test it once at the end.
std::optional<std::string> optionalText(const Json& body, const char* key, bool& ok) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// Returns either a fully checked message or nothing, with `problem` set to the reason; on success
// `problem` is left alone. Nesting is measured on the raw text first, so a deeply nested message
// is refused before a tree is built for it. The parser is told not to throw and yields a discarded
// value for malformed text.
std::optional<BusMessage> decodeBusMessage(std::string_view bytes, std::string& problem) {
    if (!nestingWithin(bytes, kBusMessageMaxNesting)) {
        problem = "nested too deeply";
        return std::nullopt;
    }
    Json body = Json::parse(bytes, nullptr, false);
    if (body.is_discarded()) {
        problem = "not JSON";
        return std::nullopt;
    }
    if (!body.is_object()) {
        problem = "not a JSON object";
        return std::nullopt;
    }
    const auto name = body.find("name");
    if (name == body.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        problem = "no name";
        return std::nullopt;
    }
    BusMessage decoded;
    decoded.notification.name = name->get<std::string>();
    bool ok = true;
    decoded.notification.object = optionalText(body, "object", ok);
    decoded.notification.replyTo = optionalText(body, "replyTo", ok);
    decoded.notification.requestId = optionalText(body, "requestId", ok);
    decoded.inReplyTo = optionalText(body, "inReplyTo", ok);
    if (!ok) {
        problem = "a member of the wrong type in '" + decoded.notification.name + "'";
        return std::nullopt;
    }
    // userInfo may be left out, and the notification then keeps its default. A null is not taken
    // as absent here, unlike for the text members: it is not an object and fails the message.
    if (const auto info = body.find("userInfo"); info != body.end()) {
        if (!info->is_object()) {
            problem = "userInfo of '" + decoded.notification.name + "' is not an object";
            return std::nullopt;
        }
        decoded.notification.userInfo = std::move(*info);
    }
    // Replier later appends this name to the bus folder and sends there, so it must be a plain
    // file name by then.
    if (decoded.notification.replyTo && !isSocketFileName(*decoded.notification.replyTo)) {
        problem = "replyTo of '" + decoded.notification.name + "' is not a bus socket name";
        return std::nullopt;
    }
    // A request needs both parts: an address without an id could not be matched by the asker, and
    // an id without an address has nowhere to go. Neither of them means a plain notification.
    if (decoded.notification.replyTo.has_value() != decoded.notification.requestId.has_value()) {
        problem = "'" + decoded.notification.name + "' has only one of replyTo and requestId";
        return std::nullopt;
    }
    return decoded;
}

// ---------------------------------------------------------------------------------------------------------

struct DistributedNotificationCenter::Impl : std::enable_shared_from_this<Impl> {
    // Members are initialised in the order they are declared, so socketPath, which is built from
    // busDir and socketName, has to stay declared after both. No socket is opened here: open()
    // arms a wait through weak_from_this(), which works only once a shared pointer owns the
    // object.
    Impl(runtime::MainLoop& loop, runtime::Pool& pool, fs::path directory, std::string name,
         std::chrono::milliseconds queueWait)
        : mainLoop(loop),
          peerQueueWait(queueWait),
          busDir(std::move(directory)),
          socketName(std::move(name)),
          socketPath(busDir / socketName),
          descriptor(pool.context()),
          drops(pool.timers(), kDropWarningInterval, [](const std::string& line) { warn(line); }) {}

    void open();
    void close();
    // Removes the socket file while it is still the one bound. Under socketMutex.
    void removeFileLocked() {
        // If the file has been removed or replaced, its identity no longer equals boundFile and it
        // is left alone. Resetting boundFile afterwards makes a second call, such as close() after
        // removeSocketFile(), do nothing.
        if (boundFile && ownSocketAt(socketPath) == boundFile) {
            ::unlink(socketPath.c_str());
        }
        boundFile.reset();
    }

    // Socket side, under socketMutex.
    void armLocked();
    // Sends to every other socket of the folder, those of `first` (a participant name, may be empty) before
    // the others. False when the folder cannot be listed; `reachedFirst` tells whether one of `first` took
    // it.
    bool broadcastLocked(std::string_view body, std::string_view first, bool& reachedFirst);
    bool sendToLocked(const std::string& peerName, std::string_view body);

    // The lock is held over the listing and all sends, so messages of several threads do not mix,
    // but close() and the reading side wait until the broadcast is done. True means that the
    // folder was listed, even if no peer took the message.
    bool broadcast(std::string_view body, std::string_view first, bool& reachedFirst) {
        std::lock_guard lock(socketMutex);
        reachedFirst = false;
        return !closed && broadcastLocked(body, first, reachedFirst);
    }
    bool broadcast(std::string_view body) {
        bool ignored = false;
        return broadcast(body, {}, ignored);
    }
    bool sendTo(const std::string& peerName, std::string_view body) {
        std::lock_guard lock(socketMutex);
        return !closed && sendToLocked(peerName, body);
    }

    // Pool side.
    void onReadable(const boost::system::error_code& error);
    void accept(Datagram datagram);

    // Main loop side.
    void deliver(const DistributedNotification& notification);
    void deliverReply(const std::string& requestId, const DistributedNotification& reply);

    std::string nextRequestId();

    // Held by reference, so the main loop has to outlive the centre and any pool callback still
    // handling a batch.
    runtime::MainLoop& mainLoop;
    const std::chrono::milliseconds peerQueueWait;
    const fs::path busDir;
    const std::string socketName;
    const fs::path socketPath;

    // Guards both sockets, stalledPeers, boundFile and closed from the moment open() starts the
    // first wait.
    std::mutex socketMutex;
    asio::posix::stream_descriptor descriptor;
    // Unbound and blocking, with a send timeout: every message goes out through it (see openSendSocket).
    int sendFd = -1;
    // Peers that let a message time out, and until when messages to them do not wait.
    std::map<std::string, std::chrono::steady_clock::time_point> stalledPeers;
    std::optional<FileIdentity> boundFile;
    bool closed = false;
    // Every incoming message dropped, pool and main loop alike.
    ThrottledDropLog drops;
    // Read without socketMutex by main-loop jobs that arrive after close().
    std::atomic<bool> stopped{false};

    struct ObserverEntry {
        std::string name;
        std::shared_ptr<Observer> observer;
    };
    // Guards the two tables and their counters. Callbacks are run and destroyed outside it,
    // because they may call back into the centre and would otherwise block on this same mutex.
    std::mutex tableMutex;
    // Tokens only grow and the map is sorted by them, so observers of a name are called in the
    // order they were added.
    std::map<ObserverToken, ObserverEntry> observers;
    // An entry leaves by its first reply, by cancelRequest() or by close(). There is no timeout
    // here, so a caller that stops waiting has to cancel, or the handler and all it captured stay.
    std::map<std::string, ReplyHandler> pendingReplies;
    ObserverToken nextToken = 1;
    std::uint64_t nextRequest = 1;
    // Makes request ids differ between centres. A later process may get the same pid and thus the
    // same socket name, and a late reply meant for its predecessor should then find no matching
    // id.
    const std::uint64_t requestPrefix = std::random_device{}();
};

void DistributedNotificationCenter::Impl::open() {
    std::optional<UnixSocketAddress> address;
    try {
        address.emplace(socketPath);
    } catch (const UnixSocketAddressError& failure) {
        throw DistributedNotificationError(std::string("cannot bind the bus socket: ") + failure.what());
    }
    // A file of our own name is left over from an earlier process with our pid; it cannot be live.
    struct stat info {};
    if (::lstat(socketPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
            throw DistributedNotificationError(
                "'" + socketPath.string() + "' exists and is not a socket of ours; refusing to replace it");
        }
        ::unlink(socketPath.c_str());
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        throw DistributedNotificationError("cannot create the bus socket: " + errnoText(errno));
    }
    const int on = 1;
    // Set before the bind, so no peer can reach the socket while it does not yet report
    // credentials.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        throw DistributedNotificationError("cannot ask for sender credentials: " + errnoText(errno));
    }
    if (::bind(fd.get(), address->get(), address->size()) != 0) {
        throw DistributedNotificationError("cannot bind '" + socketPath.string() + "': " + errnoText(errno));
    }
    // Remembers which file this bind made, so that later removal touches only that file.
    boundFile = ownSocketAt(socketPath);
    UniqueFd sender = openSendSocket(peerQueueWait);

    std::lock_guard lock(socketMutex);
    // The descriptor object takes ownership with assign(), and only then does the guard let go. If
    // assign() throws, the guard still closes the socket. Arming comes last because a callback may
    // run on a pool thread at once and needs all the other fields set.
    descriptor.assign(fd.get());
    fd.release();
    sendFd = sender.release();
    armLocked();
}

void DistributedNotificationCenter::Impl::close() {
    // Set before anything is torn down, so jobs already queued on the main loop skip their
    // callbacks. The release store pairs with the acquire loads in those jobs and in deliver().
    stopped.store(true, std::memory_order_release);
    {
        std::lock_guard lock(socketMutex);
        closed = true;
        boost::system::error_code ignored;
        // Closing cancels the pending wait, whose callback then arrives with operation_aborted and
        // returns. A callback already past that test sees `closed` once it gets the lock.
        descriptor.close(ignored);
        if (sendFd >= 0) {
            ::close(sendFd);
            sendFd = -1;
        }
        removeFileLocked();
    }
    // The callbacks are destroyed here, on the caller's thread, not later on the pool.
    std::map<ObserverToken, ObserverEntry> droppedObservers;
    std::map<std::string, ReplyHandler> droppedReplies;
    {
        std::lock_guard lock(tableMutex);
        // Only the swap happens under the lock. The callbacks die when the function returns, so a
        // captured object whose destructor cancels a request does not block on tableMutex.
        droppedObservers.swap(observers);
        droppedReplies.swap(pendingReplies);
    }
}

void DistributedNotificationCenter::Impl::armLocked() {
    // A strong reference would keep the state alive for as long as the wait is pending. The wait
    // fires once and onReadable() arms the next, so no two batches are handled at the same time.
    std::weak_ptr<Impl> weak = weak_from_this();
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [weak](const boost::system::error_code& error) {
                              if (auto self = weak.lock()) {
                                  self->onReadable(error);
                              }
                          });
}

void DistributedNotificationCenter::Impl::onReadable(const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        warn("waiting for messages failed: " + error.message());
    }
    // Datagrams are taken out under the lock but parsed after it is released, so decoding a full
    // batch does not hold up senders. With 100 waiting, one round takes 64 and the next wait finds
    // the other 36 ready.
    std::vector<Datagram> batch;
    {
        std::lock_guard lock(socketMutex);
        if (closed) {
            return;
        }
        for (int i = 0; i < kReceiveBatch; ++i) {
            auto datagram = receiveDatagram(descriptor.native_handle());
            if (!datagram) {
                break;
            }
            batch.push_back(std::move(*datagram));
        }
    }
    // Handled in order before waiting again, so messages reach the main loop in the order they came.
    for (auto& datagram : batch) {
        accept(std::move(datagram));
    }
    std::lock_guard lock(socketMutex);
    if (!closed) {
        armLocked();
    }
}

void DistributedNotificationCenter::Impl::accept(Datagram datagram) {
    // Without credentials there is no pid to group drops by, so these share one fixed key in the
    // throttled log. The later checks use the sender's pid as key. The uid is compared before
    // decoding, so text from other users is not parsed.
    if (!datagram.credentials) {
        drops.dropped("a sender without credentials", "dropped a message that carries no sender credentials");
        return;
    }
    const ucred& sender = *datagram.credentials;
    const std::string pid = "pid " + std::to_string(sender.pid);
    if (sender.uid != ::geteuid()) {
        drops.dropped(
            pid, "dropped a message from " + pid + " of uid " + std::to_string(sender.uid) + ", not ours");
        return;
    }
    if (datagram.truncated) {
        drops.dropped(pid, "dropped a message from " + pid + " larger than " +
                               std::to_string(kMaxMessageBytes) + " bytes");
        return;
    }
    std::string problem;
    auto decoded = decodeBusMessage(datagram.bytes, problem);
    if (!decoded) {
        drops.dropped(pid, "dropped a message from " + pid + ": " + problem);
        return;
    }
    // The pid comes from the kernel-checked credentials, never from the JSON, so a sender cannot
    // claim another's.
    decoded->notification.senderPid = sender.pid;

    std::weak_ptr<Impl> weak = weak_from_this();
    // A reply goes only to the handler waiting for its id. Observers registered for the same name
    // do not see it.
    if (decoded->inReplyTo) {
        mainLoop.post([weak, id = std::move(*decoded->inReplyTo), reply = std::move(decoded->notification)] {
            auto self = weak.lock();
            if (self && !self->stopped.load(std::memory_order_acquire)) {
                self->deliverReply(id, reply);
            }
        });
        return;
    }
    mainLoop.post([weak, notification = std::move(decoded->notification)] {
        auto self = weak.lock();
        if (self && !self->stopped.load(std::memory_order_acquire)) {
            self->deliver(notification);
        }
    });
}

void DistributedNotificationCenter::Impl::deliver(const DistributedNotification& notification) {
    // The matches are copied first so that observers can be called without the lock and may add or
    // remove observers themselves. One added during delivery does not get this message. The shared
    // pointer keeps a callback alive even if it removes itself while running.
    std::vector<std::pair<ObserverToken, std::shared_ptr<Observer>>> matching;
    {
        std::lock_guard lock(tableMutex);
        for (const auto& [token, entry] : observers) {
            if (entry.name == notification.name) {
                matching.emplace_back(token, entry.observer);
            }
        }
    }
    for (const auto& [token, observer] : matching) {
        {
            // An earlier observer of this message may have removed this one, or closed the centre.
            std::lock_guard lock(tableMutex);
            if (stopped.load(std::memory_order_acquire) || !observers.contains(token)) {
                continue;
            }
        }
        // An exception is caught per observer, so the remaining ones still get the message.
        try {
            (*observer)(notification);
        } catch (const std::exception& error) {
            runtime::diagnostic(
                runtime::DiagnosticLevel::error,
                "Notification bus: an observer of '" + notification.name + "' threw: " + error.what());
        }
    }
}

void DistributedNotificationCenter::Impl::deliverReply(const std::string& requestId,
                                                       const DistributedNotification& reply) {
    ReplyHandler handler;
    {
        std::lock_guard lock(tableMutex);
        const auto it = pendingReplies.find(requestId);
        if (it == pendingReplies.end()) {
            const std::string pid = "pid " + std::to_string(reply.senderPid);
            drops.dropped(pid, "dropped a reply to '" + reply.name + "' from " + pid +
                                   " that answers no waiting request");
            return;
        }
        // The handler is taken out of the table before it runs, so it runs at most once: a request
        // is broadcast and several peers may answer, and the first answer wins while the rest are
        // dropped as unmatched. It also lets the handler post or cancel without meeting a held
        // lock.
        handler = std::move(it->second);
        pendingReplies.erase(it);
    }
    try {
        handler(reply);
    } catch (const std::exception& error) {
        runtime::diagnostic(runtime::DiagnosticLevel::error, "Notification bus: the reply handler of '" +
                                                                 reply.name + "' threw: " + error.what());
    }
}

bool DistributedNotificationCenter::Impl::broadcastLocked(std::string_view body, std::string_view first,
                                                          bool& reachedFirst) {
    std::error_code error;
    fs::directory_iterator entries(busDir, error);
    if (error) {
        warn("cannot list '" + busDir.string() + "': " + error.message());
        return false;
    }
    std::vector<std::string> others;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        if (name == socketName || !isSocketFileName(name)) {
            continue;
        }
        if (!first.empty() && isSocketOfParticipant(name, first)) {
            // The send has to stand on the left of ||. With the operands swapped, a first success
            // would skip the send to further sockets of the same participant, for instance when
            // two of its processes run.
            reachedFirst = sendToLocked(name, body) || reachedFirst;
        } else {
            // Kept until the listing is finished, so a stalled peer among the others cannot delay
            // the participant that was asked for first.
            others.push_back(std::move(name));
        }
    }
    for (const auto& name : others) {
        sendToLocked(name, body);
    }
    return true;
}

bool DistributedNotificationCenter::Impl::sendToLocked(const std::string& peerName, std::string_view body) {
    const fs::path peer = busDir / peerName;
    const auto before = ownSocketAt(peer);
    if (!before) {
        return false;  // Gone already, or not a socket of ours: nothing to send to.
    }
    int error = 0;
    const auto now = std::chrono::steady_clock::now();
    const auto stalled = stalledPeers.find(peerName);
    // The send may wait if the peer has no entry or its pause has passed. Only a send that waited
    // in vain starts a new pause; busy results during a pause do not extend it. If a send starts
    // at 10.0 s and times out, messages before 11.0 s go without waiting and one at 11.0 s may
    // wait again. Any outcome other than busy ends the pause early.
    const bool wait = stalled == stalledPeers.end() || stalled->second <= now;
    const auto outcome = sendDatagram(sendFd, peer, body, wait, error);
    if (outcome == SendOutcome::peerBusy && wait) {
        stalledPeers[peerName] = now + kStalledPeerPause;
    } else if (outcome != SendOutcome::peerBusy && stalled != stalledPeers.end()) {
        stalledPeers.erase(stalled);
    }
    switch (outcome) {
        case SendOutcome::sent:
            return true;
        case SendOutcome::peerGone:
            // Nobody listens on it any more. A new process binds a new file (its name holds its pid), so
            // the file is removed only while it is still the one that refused.
            if (ownSocketAt(peer) == before) {
                ::unlink(peer.c_str());
            }
            return false;
        case SendOutcome::peerBusy:
            warn("'" + peerName + "' is not taking messages; one message to it was dropped");
            return false;
        case SendOutcome::failed:
            warn("sending to '" + peerName + "' failed: " + errnoText(error));
            return false;
    }
    return false;
}

std::string DistributedNotificationCenter::Impl::nextRequestId() {
    std::lock_guard lock(tableMutex);
    // Gives ids such as "77-1" and "77-2" for a prefix of 77. The counter is shared by all threads
    // that post requests, hence the lock.
    return std::to_string(requestPrefix) + "-" + std::to_string(nextRequest++);
}

// ---------------------------------------------------------------------------------------------------------

DistributedNotificationCenter::Replier::Replier(std::weak_ptr<Impl> impl, std::string name,
                                                std::string replyTo, std::string requestId)
    : impl_(std::move(impl)),
      name_(std::move(name)),
      replyTo_(std::move(replyTo)),
      requestId_(std::move(requestId)) {}

// May be called long after the request arrived. A replier without an address, a centre that has
// gone or closed and a reply that cannot be sent all give false. True means that the asker's
// socket took the datagram, not that its handler ran.
bool DistributedNotificationCenter::Replier::send(const nlohmann::json& userInfo) const {
    if (replyTo_.empty()) {
        return false;
    }
    auto impl = impl_.lock();
    if (!impl) {
        return false;
    }
    if (!userInfo.is_object()) {
        warn("the reply to '" + name_ + "' was not sent: its userInfo is not an object");
        return false;
    }
    const Json body{{"name", name_}, {"object", nullptr}, {"userInfo", userInfo}, {"inReplyTo", requestId_}};
    const std::string bytes = encode(body);
    if (bytes.size() > kMaxMessageBytes) {
        warn("the reply to '" + name_ + "' was not sent: larger than " + std::to_string(kMaxMessageBytes) +
             " bytes");
        return false;
    }
    return impl->sendTo(replyTo_, bytes);
}

// ---------------------------------------------------------------------------------------------------------

DistributedNotificationCenter::DistributedNotificationCenter(runtime::MainLoop& mainLoop, runtime::Pool& pool,
                                                             const Folders& folders,
                                                             std::string_view participant,
                                                             std::chrono::milliseconds peerQueueWait) {
    if (!isParticipantName(participant)) {
        throw DistributedNotificationError(
            "'" + std::string(participant) +
            "' cannot name a bus participant (letters, digits, '.', '_', '-')");
    }
    const fs::path directory = busDirectory(folders);
    Folders::ensurePrivateDirectory(directory);
    // For participant "app" in process 4242 this is "app-4242.sock". Two live centres in one
    // process need different participant names, since open() replaces a file that already has its
    // name.
    std::string name =
        std::string(participant) + "-" + std::to_string(::getpid()) + std::string(kSocketSuffix);
    impl_ = std::make_shared<Impl>(mainLoop, pool, directory, std::move(name), peerQueueWait);
    impl_->open();
}

DistributedNotificationCenter::DistributedNotificationCenter(const Environment& environment,
                                                             std::string_view participant)
    : DistributedNotificationCenter(environment.mainLoop, environment.pool, environment.folders,
                                    participant) {}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    // Needed explicitly, because a pool callback may hold the state for a moment longer and the
    // destructor of the state alone would then come too late and on another thread.
    impl_->close();
}

// Takes the centre out of other processes' listings while it can still send. Its socket stays
// open, but no new message can be addressed to it.
void DistributedNotificationCenter::removeSocketFile() {
    std::lock_guard lock(impl_->socketMutex);
    impl_->removeFileLocked();
}

const std::string& DistributedNotificationCenter::socketName() const {
    return impl_->socketName;
}

std::filesystem::path DistributedNotificationCenter::busDirectory(const Folders& folders) {
    return folders.runtimeDir() / "bus";
}

namespace {

// A message's bytes; none, with a warning, when they go past the cap.
std::optional<std::string> encodeMessage(std::string_view name, std::optional<std::string> object,
                                         nlohmann::json userInfo) {
    Json body{{"name", name}, {"userInfo", std::move(userInfo)}};
    body["object"] = object ? Json(std::move(*object)) : Json(nullptr);
    std::string bytes = encode(body);
    // Measured after encoding, because escapes and replaced characters change the length: what
    // counts is the size of the datagram.
    if (bytes.size() > DistributedNotificationCenter::kMaxMessageBytes) {
        warn("'" + std::string(name) + "' was not posted: larger than " +
             std::to_string(DistributedNotificationCenter::kMaxMessageBytes) + " bytes");
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

// True does not mean that anyone received the message: it is also returned when the folder holds
// no other socket.
bool DistributedNotificationCenter::post(std::string_view name, std::optional<std::string> object,
                                         nlohmann::json userInfo) {
    if (name.empty() || !userInfo.is_object()) {
        warn("a message was not posted: it needs a name and a userInfo object");
        return false;
    }
    const auto bytes = encodeMessage(name, std::move(object), std::move(userInfo));
    if (!bytes) {
        return false;
    }
    return impl_->broadcast(*bytes);
}

// The message still goes to every peer, with the named participant served first. The result is
// true only if at least one socket of that participant took it.
bool DistributedNotificationCenter::postReaching(std::string_view participant, std::string_view name,
                                                 std::optional<std::string> object, nlohmann::json userInfo) {
    if (participant.empty() || name.empty() || !userInfo.is_object()) {
        warn("a message was not posted: it needs a participant, a name and a userInfo object");
        return false;
    }
    const auto bytes = encodeMessage(name, std::move(object), std::move(userInfo));
    if (!bytes) {
        return false;
    }
    bool reached = false;
    return impl_->broadcast(*bytes, participant, reached) && reached;
}

std::optional<std::string> DistributedNotificationCenter::postRequest(std::string_view name,
                                                                      std::optional<std::string> object,
                                                                      nlohmann::json userInfo,
                                                                      ReplyHandler onReply) {
    if (name.empty() || !userInfo.is_object()) {
        warn("a request was not posted: it needs a name and a userInfo object");
        return std::nullopt;
    }
    const std::string requestId = impl_->nextRequestId();
    Json body{{"name", name},
              {"userInfo", std::move(userInfo)},
              {"replyTo", impl_->socketName},
              {"requestId", requestId}};
    body["object"] = object ? Json(std::move(*object)) : Json(nullptr);
    const std::string bytes = encode(body);
    if (bytes.size() > kMaxMessageBytes) {
        warn("'" + std::string(name) + "' was not posted: larger than " + std::to_string(kMaxMessageBytes) +
             " bytes");
        return std::nullopt;
    }
    {
        // Registered first: the answer may arrive before broadcast() returns.
        std::lock_guard lock(impl_->tableMutex);
        impl_->pendingReplies.emplace(requestId, std::move(onReply));
    }
    // If nothing was broadcast, no answer can come, so the handler is taken back and the caller
    // gets no id. With an id returned, the handler may still wait forever when no peer replies.
    if (!impl_->broadcast(bytes)) {
        cancelRequest(requestId);
        return std::nullopt;
    }
    return requestId;
}

void DistributedNotificationCenter::cancelRequest(const std::string& requestId) {
    // Declared before the lock, so it is destroyed after the lock is released and the handler's
    // captured objects may use the centre in their destructors. An unknown or already answered id
    // changes nothing.
    ReplyHandler dropped;
    std::lock_guard lock(impl_->tableMutex);
    if (const auto it = impl_->pendingReplies.find(requestId); it != impl_->pendingReplies.end()) {
        dropped = std::move(it->second);
        impl_->pendingReplies.erase(it);
    }
}

bool DistributedNotificationCenter::reply(const DistributedNotification& request,
                                          const nlohmann::json& userInfo) {
    const Replier answer = replier(request);
    if (!answer.canReply()) {
        warn("'" + request.name + "' asked for no answer; none was sent");
        return false;
    }
    return answer.send(userInfo);
}

DistributedNotificationCenter::Replier DistributedNotificationCenter::replier(
    const DistributedNotification& request) const {
    // A plain notification gives an empty replier, whose send() returns false, so callers may ask
    // for one without testing the message first.
    if (!request.replyTo || !request.requestId) {
        return Replier();
    }
    // The replier keeps only a weak reference, so holding one does not keep a destroyed centre's
    // state alive.
    return Replier(impl_, request.name, *request.replyTo, *request.requestId);
}

DistributedNotificationCenter::ObserverToken DistributedNotificationCenter::addObserver(std::string name,
                                                                                        Observer observer) {
    std::lock_guard lock(impl_->tableMutex);
    const ObserverToken token = impl_->nextToken++;
    impl_->observers.emplace(
        token, Impl::ObserverEntry{std::move(name), std::make_shared<Observer>(std::move(observer))});
    return token;
}

// Once this returns, no new call of the observer begins, though one already under way on the main
// loop may still be finishing if this runs on another thread. As in cancelRequest(), the callback
// is released after the lock.
void DistributedNotificationCenter::removeObserver(ObserverToken token) {
    std::shared_ptr<Observer> dropped;
    std::lock_guard lock(impl_->tableMutex);
    if (const auto it = impl_->observers.find(token); it != impl_->observers.end()) {
        dropped = std::move(it->second.observer);
        impl_->observers.erase(it);
    }
}

}  // namespace quarn::platform
