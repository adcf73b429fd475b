#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::runtime {
class MainLoop;
class Pool;
}  // namespace quarn::runtime

namespace quarn::platform {

class Folders;
struct Environment;

// One message on the bus, as an observer or a reply handler receives it.
struct DistributedNotification {
    std::string name;
    std::optional<std::string> object;
    nlohmann::json userInfo = nlohmann::json::object();
    // Set when the sender waits for an answer (see DistributedNotificationCenter::reply).
    std::optional<std::string> replyTo;
    std::optional<std::string> requestId;
    // The sending process, as the kernel vouched for it.
    pid_t senderPid = 0;
};

// One datagram's message as the centre reads it: the notification and, in a reply, the id of the request it
// answers. The centre is the decoder's one caller; it is public so that it can be fuzzed alone.
struct BusMessage {
    DistributedNotification notification;
    std::optional<std::string> inReplyTo;
};

// Deeper JSON than any message of ours needs; refused before parsing so that copying a value can never
// recurse deeply.
inline constexpr int kBusMessageMaxNesting = 32;

// The message in a datagram's bytes (a JSON object with a non-empty "name"; "object", "replyTo",
// "requestId" and "inReplyTo" text or null, "userInfo" an object, "replyTo" a bus socket name and given with
// "requestId"), or nothing, with `problem` saying why.
std::optional<BusMessage> decodeBusMessage(std::string_view bytes, std::string& problem);

// The bus could not be joined (folder, socket or bind failure, or a participant name that cannot name a
// socket file).
class DistributedNotificationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A notification bus between the programs of one user, over Unix datagram sockets in <runtime dir>/bus/
// (0700). Each centre binds its own socket "<participant>-<pid>.sock" there; post() sends one datagram to
// every other socket of the folder.
//
// Wire format: one datagram per message, a UTF-8 JSON object of at most kMaxMessageBytes, the one cap that
// both the sending and the receiving side apply:
//   {"name": text, "object": text or null, "userInfo": object,
//    "replyTo": socket file name (optional), "requestId": text (optional),
//    "inReplyTo": text (only in a reply: the requestId it answers)}
// Every datagram travels with the sender's SCM_CREDENTIALS; the receiving socket has SO_PASSCRED, and a
// datagram without credentials or from another uid is dropped, as is one that is oversized, not JSON, not
// an object, nested deeper than 32 levels, or has a member of the wrong type (replyTo must name a socket
// file of the bus folder, and comes with requestId). Drops are logged as warnings through
// runtime::diagnostic, limited per sending process (ThrottledDropLog): its first drop in full, the rest
// counted and reported in one line per kDropWarningInterval, on the pool's TimerService.
// (Linux stamps the sender's credentials on every datagram to a SO_PASSCRED socket, so the uid check also
// covers a peer that sends none of its own.)
//
// Messages go out through a second, unbound socket of the centre (a reply still goes to the bound one named
// in the message). It is blocking with a send timeout (kPeerQueueWait unless the centre is given another): a
// burst of messages waits for a peer that reads them instead of overflowing its queue (the kernel queues only
// a few datagrams per socket), and a peer that does not read holds the sender that long before the message is
// dropped for it; for a second after such a drop, messages to that peer are dropped at once when its queue is
// full. Its send buffer is kSendBufferBytes, whose datagram limit lies above kMaxMessageBytes (the kernel
// refuses a datagram longer than its sender's send buffer, less a few bytes) and whose room holds several
// messages not yet read (a datagram counts against its sender's buffer until it is read). When the system
// grants less than the cap needs, joining logs a warning, and a larger message fails to send.
//
// A peer whose socket refuses delivery (ECONNREFUSED, ENOENT) belongs to a process that has gone; its file
// is removed when it is still a socket of ours. A peer queue still full after the send timeout drops that
// one message with a warning.
//
// Threads: datagrams are received on the pool (never blocking a pool thread while idle); observers and
// reply handlers run on the main loop. post(), reply() and the observer table are safe from any thread.
// Destroying the centre closes its socket and removes its file; nothing it was given is called afterwards.
// Destroy it on the main loop's thread (where its callbacks run), before the pool and the main loop.
class DistributedNotificationCenter {
    struct Impl;

  public:
    // How long a send waits for a peer whose queue is full to read.
    static constexpr std::chrono::milliseconds kPeerQueueWait{100};
    static constexpr std::size_t kMaxMessageBytes = 128 * 1024;
    static constexpr std::size_t kSendBufferBytes = 4 * kMaxMessageBytes;
    // At most one line per sender per interval about the messages dropped from it.
    static constexpr std::chrono::seconds kDropWarningInterval{10};

    using ObserverToken = std::uint64_t;
    using Observer = std::function<void(const DistributedNotification&)>;
    using ReplyHandler = std::function<void(const DistributedNotification& reply)>;

    // Sends the one answer to a request, also after the request's observer has returned. Copyable; a
    // replier made for a message that asked for no answer, or that outlives its centre, sends nothing.
    class Replier {
      public:
        Replier() = default;
        // Whether the answer was handed to the bus. Each call sends a datagram: callers that must answer
        // exactly once guard it themselves.
        bool send(const nlohmann::json& userInfo) const;
        bool canReply() const { return !replyTo_.empty(); }

      private:
        friend class DistributedNotificationCenter;
        Replier(std::weak_ptr<Impl> impl, std::string name, std::string replyTo, std::string requestId);

        std::weak_ptr<Impl> impl_;
        std::string name_;
        std::string replyTo_;
        std::string requestId_;
    };

    // Joins the bus under `participant` (letters, digits, '.', '_' and '-'). Throws
    // DistributedNotificationError or FolderError.
    DistributedNotificationCenter(runtime::MainLoop& mainLoop, runtime::Pool& pool, const Folders& folders,
                                  std::string_view participant,
                                  std::chrono::milliseconds peerQueueWait = kPeerQueueWait);
    DistributedNotificationCenter(const Environment& environment, std::string_view participant);
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // Removes this centre's socket file now, when it is still the one it bound; the socket stays open, but
    // no other participant reaches it any more. For the last moment before the process ends without running
    // destructors (destroying the centre removes the file too).
    void removeSocketFile();

    // The file name of this centre's socket inside busDirectory() (what a replyTo names).
    const std::string& socketName() const;
    static std::filesystem::path busDirectory(const Folders& folders);

    // Sends to every other participant. True when the message was handed to the bus (also when nobody else
    // is on it); false, with a warning, when it is too large, its name is empty or userInfo is not an
    // object.
    bool post(std::string_view name, std::optional<std::string> object,
              nlohmann::json userInfo = nlohmann::json::object());

    // Like post(), asking for an answer: the first reply to it is handed to `onReply` on the main loop.
    // Returns the request id, or nothing when the message could not be posted. A request that is never
    // answered keeps its handler until cancelRequest().
    // Like post(), answering whether a socket of `participant` (a centre that joined under that name) took
    // the message: false when none is on the bus, when the message could not be posted, or when it could not
    // be sent to that socket (its queue was full, say). Those sockets get it before the other participants.
    bool postReaching(std::string_view participant, std::string_view name, std::optional<std::string> object,
                      nlohmann::json userInfo = nlohmann::json::object());

    std::optional<std::string> postRequest(std::string_view name, std::optional<std::string> object,
                                           nlohmann::json userInfo, ReplyHandler onReply);
    void cancelRequest(const std::string& requestId);

    // Answers a request received by an observer. False, with a warning, when it asked for no answer.
    bool reply(const DistributedNotification& request, const nlohmann::json& userInfo);
    Replier replier(const DistributedNotification& request) const;

    // Calls `observer` on the main loop for every message named `name`, from any sender and with any
    // object. An observer removed (also from inside a callback) is not called again.
    ObserverToken addObserver(std::string name, Observer observer);
    void removeObserver(ObserverToken token);

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::platform
