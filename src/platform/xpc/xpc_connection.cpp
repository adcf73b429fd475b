/*
 * Carries framed messages over a local stream socket between two processes: calls with replies,
 * one-way messages and their answers. XPCConnection is a thin handle over a shared Impl, whose
 * phase, queues and pending calls sit under one mutex, while the socket, reader and held messages
 * belong to a strand. Nothing is read or written until resume() starts the connection and the
 * peer's user id has been checked; messages sent earlier wait in the queue. Incoming frames pass
 * through drain() to deliver() or complete(), outgoing ones through queueFrame() to the socket.
 * Whatever goes wrong funnels into end(), which settles the phase at once and leaves the cleanup
 * to the strand.
 */
#include "platform/xpc/xpc_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/unix_socket_address.hpp"
#include "platform/xpc/xpc_connection_error.hpp"
#include "platform/xpc/xpc_frame.hpp"
#include "platform/xpc/xpc_frame_reader.hpp"
#include "platform/xpc/xpc_peer_credentials.hpp"
#include "runtime/asio.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/pool.hpp"

namespace quarn::platform::xpc {

namespace {

using Socket = asio::local::stream_protocol::socket;
using runtime::DiagnosticLevel;

// Shared by the connections of the whole process, so log lines and CurrentConnectionScope can tell
// them apart by number.
std::atomic<XPCConnectionId> nextSerialId{1};

// One write hands the socket at most this much (or one larger frame), so a burst of small frames costs one
// system call and a large one does not hold back the frames queued behind it for long.
constexpr std::size_t kWriteBatchBytes = 1024 * 1024;
constexpr std::size_t kWriteBatchFrames = 64;

}  // namespace

// Outlives the XPCConnection handle when needed: posted tasks and socket operations that use it
// capture shared_from_this(). The mutex is not recursive, so methods release it before they call
// end(), a handler, a completion or the exported object, any of which may come back and lock it.
struct XPCConnection::Impl final : detail::XPCConnectionCore, std::enable_shared_from_this<Impl> {
    // Moves forward only: idle, connecting, open, then interrupted or invalidated. An interrupted
    // connection can still become invalidated, but an invalidated one stays so, and neither opens
    // again.
    enum class Phase { idle, connecting, open, interrupted, invalidated };

    // An outgoing call waiting for its reply.
    struct Pending {
        XPCInterface interface;  // keeps `declaration` alive
        const XPCSelectorDeclaration* declaration = nullptr;
        XPCCallCompletion done;
    };

    // Result of queueFrame(). On `ended` and `full` neither the frame nor the call has been taken,
    // so the caller still owns the completion and must fail it.
    enum class Queued { yes, ended, full };

    // A frame waiting for the socket. An answer (reply or failed reply) to an incoming call keeps that call
    // in flight until it has been written.
    struct QueuedFrame {
        XPCBytes bytes;
        bool answer = false;
    };

    // What became of the messages buffered so far.
    enum class Drained { needMore, paused, ended };

    // The initialisers depend on the order of the member declarations: the socket needs the
    // strand, and requiredUid reads the stored options. Without a required uid the peer must run
    // under this process's effective user id.
    Impl(runtime::Pool& pool, std::optional<std::filesystem::path> path, XPCConnectionOptions settings)
        : strand(pool.makeStrand()),
          socket(strand),
          serialId(nextSerialId.fetch_add(1)),
          dialPath(std::move(path)),
          options(std::move(settings)),
          requiredUid(options.requiredPeerUid.value_or(::geteuid())) {}

    // ----- Life

    void resume() {
        {
            std::lock_guard lock(mutex);
            // A second resume() does nothing, and neither does one after the connection was
            // invalidated while idle.
            if (resumed || phase != Phase::idle) {
                return;
            }
            resumed = true;
            phase = Phase::connecting;
        }
        asio::post(strand, [self = shared_from_this()] { self->start(); });
    }

    // Moves the connection to `target` (interrupted or invalidated) unless it is already there or beyond;
    // everything that follows (closing the socket, failing the waiting calls, the handler) runs later on the
    // strand. Safe from any thread and under the caller's locks.
    void end(Phase target, const std::string& reason) {
        // Both containers are emptied by swapping under the lock. The dropped frames are then
        // freed after it is released, and the waiting calls travel to finishEnd() on the strand.
        std::unordered_map<std::uint64_t, Pending> failed;
        std::deque<QueuedFrame> dropped;
        {
            std::lock_guard lock(mutex);
            // Examples: interrupted after invalidated returns here; invalidated after interrupted
            // goes on, so the invalidation handler still gets its turn.
            if (phase == Phase::invalidated || phase == target) {
                return;
            }
            phase = target;
            wasInterrupted = wasInterrupted || target == Phase::interrupted;
            failed.swap(pending);
            dropped.swap(queue);
            queuedBytes = 0;
        }
        if (!reason.empty()) {
            const bool interrupted = target == Phase::interrupted;
            log(interrupted ? DiagnosticLevel::info : DiagnosticLevel::warn,
                std::string(interrupted ? "interrupted: " : "invalidated: ") + reason);
        }
        // The posted task holds a reference to Impl, so the cleanup still runs when end() was
        // called from the destructor of XPCConnection.
        asio::post(strand, [self = shared_from_this(), target, failed = std::move(failed)]() mutable {
            self->finishEnd(target, failed);
        });
    }

    bool isInterrupted() const {
        std::lock_guard lock(mutex);
        // Reports history, not the present phase: it stays true when an interrupted connection is
        // invalidated later.
        return wasInterrupted;
    }

    bool isInvalidated() const {
        std::lock_guard lock(mutex);
        return phase == Phase::invalidated;
    }

    // ----- Outgoing messages (any thread)

    void sendCall(std::string selector, std::vector<XPCValue> arguments, XPCCallCompletion done) override {
        // Checks the message against a copy of the remote interface, outside the lock. The copy
        // then stays with the pending call, so replacing the interface meanwhile cannot change
        // what its reply is checked against. Refusals reach `done` through the strand, not from
        // inside this function.
        Pending call;
        {
            std::lock_guard lock(mutex);
            call.interface = remoteInterface;
        }
        call.declaration = call.interface.find(selector);
        std::optional<std::string> fault;
        if (call.declaration == nullptr) {
            fault = "undeclared selector " + printableSelector(selector);
        } else if (call.declaration->isOneWay()) {
            fault = "'" + selector + "' is one-way; it cannot be called";
        } else {
            fault = XPCInterface::checkValues(call.declaration->arguments, arguments);
            if (fault) {
                fault = "'" + selector + "': " + *fault;
            }
        }
        if (fault) {
            log(DiagnosticLevel::error, "not sent: " + *fault);
            failLater(std::move(done), makeConnectionError(XPCConnectionErrorCode::messageRefused));
            return;
        }
        // The id is what complete() uses to find this call again, so it must be unique within the
        // connection. One-way messages draw from the same counter, which leaves gaps between the
        // ids of calls.
        const std::uint64_t id = nextMessageId.fetch_add(1);
        XPCMessage message{XPCMessageKind::call, id, std::move(selector), std::move(arguments)};
        XPCBytes frame;
        try {
            frame = encodeFrame(message);
        } catch (const XPCFrameError& error) {
            log(DiagnosticLevel::error, "'" + message.selector + "' not sent: " + error.what());
            failLater(std::move(done), makeConnectionError(XPCConnectionErrorCode::messageRefused));
            return;
        }
        call.done = std::move(done);
        XPCError endError;
        // queueFrame() moves from `call` only when it accepts the frame, which is why call.done is
        // still usable in the other two cases.
        switch (queueFrame(std::move(frame), false, id, &call, endError)) {
            case Queued::yes:
                return;
            case Queued::ended:
                failLater(std::move(call.done), std::move(endError));
                return;
            case Queued::full:
                // A full queue ends the whole connection, not just this call. The calls already
                // waiting are failed by finishEnd().
                endForFullQueue();
                failLater(std::move(call.done), makeConnectionError(XPCConnectionErrorCode::invalid));
                return;
        }
    }

    void sendOneWay(std::string selector, std::vector<XPCValue> arguments, XPCSendFailure failed) override {
        XPCInterface interface;
        {
            std::lock_guard lock(mutex);
            interface = remoteInterface;
        }
        const auto* declaration = interface.find(selector);
        std::optional<std::string> fault;
        if (declaration == nullptr) {
            fault = "undeclared selector " + printableSelector(selector);
        } else if (!declaration->isOneWay()) {
            fault = "'" + selector + "' expects a reply; it cannot be sent one-way";
        } else {
            fault = XPCInterface::checkValues(declaration->arguments, arguments);
            if (fault) {
                fault = "'" + selector + "': " + *fault;
            }
        }
        // Moves `failed` out of the enclosing function, so it may run once per send; each path
        // that uses it returns straight after. The callback runs on the strand and may be empty,
        // since a one-way sender need not care about failures.
        auto fail = [this, &failed](XPCError error) {
            asio::post(strand, [failed = std::move(failed), error = std::move(error)]() mutable {
                if (failed) {
                    failed(std::move(error));
                }
            });
        };
        if (fault) {
            log(DiagnosticLevel::error, "not sent: " + *fault);
            fail(makeConnectionError(XPCConnectionErrorCode::messageRefused));
            return;
        }
        XPCMessage message{XPCMessageKind::oneWay, nextMessageId.fetch_add(1), std::move(selector),
                           std::move(arguments)};
        XPCBytes frame;
        try {
            frame = encodeFrame(message);
        } catch (const XPCFrameError& error) {
            log(DiagnosticLevel::error, "'" + message.selector + "' not sent: " + error.what());
            fail(makeConnectionError(XPCConnectionErrorCode::messageRefused));
            return;
        }
        XPCError endError;
        // Id 0 and the null call mean that no reply is expected, so nothing is added to `pending`.
        switch (queueFrame(std::move(frame), false, 0, nullptr, endError)) {
            case Queued::yes:
                return;
            case Queued::ended:
                fail(std::move(endError));
                return;
            case Queued::full:
                endForFullQueue();
                fail(makeConnectionError(XPCConnectionErrorCode::invalid));
                return;
        }
    }

    void sendReply(std::uint64_t id, const XPCSelectorDeclaration& declaration,
                   std::vector<XPCValue> values) override {
        // Static because `slots` binds a reference to it. A declaration without a reply is thus
        // checked against an empty list of slots.
        static const std::vector<XPCSlot> kNoReply;
        const auto& slots = declaration.reply ? *declaration.reply : kNoReply;
        // Whatever stops the reply from being sent, a failed reply goes out in its place. Without
        // it the caller would wait until the connection ended, and this call would keep its place
        // in callsInFlight.
        if (auto fault = XPCInterface::checkValues(slots, values)) {
            log(DiagnosticLevel::error, "not sent: reply to '" + declaration.selector + "': " + *fault);
            sendFailedReply(id, makeConnectionError(XPCConnectionErrorCode::messageRefused));
            return;
        }
        XPCMessage message{XPCMessageKind::reply, id, std::string(), std::move(values)};
        // The size is measured before encoding so that an oversized reply gets its own error code,
        // replyTooLarge, and not the general messageRefused.
        const std::size_t size = frameSize(message);
        if (!fitsInFrame(size)) {
            log(DiagnosticLevel::warn,
                "the reply to '" + declaration.selector + "' of " + std::to_string(size) +
                    " bytes exceeds the frame limit; the caller gets an error instead");
            sendFailedReply(id, makeConnectionError(XPCConnectionErrorCode::replyTooLarge));
            return;
        }
        XPCBytes frame;
        try {
            frame = encodeFrame(message);
        } catch (const XPCFrameError& error) {
            log(DiagnosticLevel::error,
                "the reply to '" + declaration.selector + "' not sent: " + error.what());
            sendFailedReply(id, makeConnectionError(XPCConnectionErrorCode::messageRefused));
            return;
        }
        queueAnswer(std::move(frame));
    }

    void sendFailedReply(std::uint64_t id, XPCError error) override {
        XPCMessage message{XPCMessageKind::failedReply, id, std::string(), {}};
        // A failed reply carries exactly one value, the error; complete() on the other side takes
        // it from the front.
        message.values.push_back(XPCValue::error(std::move(error)));
        XPCBytes frame;
        try {
            frame = encodeFrame(message);
        } catch (const XPCFrameError&) {
            // An error that cannot travel (say, a description that is not UTF-8) becomes one that can.
            message.values.front() =
                XPCValue::error(makeConnectionError(XPCConnectionErrorCode::messageRefused));
            frame = encodeFrame(message);
        }
        queueAnswer(std::move(frame));
    }

    // ----- Handlers and settings

    void setHandler(bool interruption, Handler handler) {
        // Receives the old handler and is destroyed after the lock is released, because destroying
        // its captures may run code that calls back into this connection. A handler set after its
        // event has fired is discarded without being run.
        Handler previous;
        {
            std::lock_guard lock(mutex);
            auto& slot = interruption ? interruptionHandler : invalidationHandler;
            const bool done = interruption ? interruptionDone : invalidationDone;
            previous = std::move(slot);
            if (!done) {
                slot = std::move(handler);
            }
        }
    }

    void log(DiagnosticLevel level, const std::string& text) const {
        // Reads just the constant serialId, so it needs no lock and can be called from any thread.
        runtime::diagnostic(level, "XPC connection #" + std::to_string(serialId) + " " + text);
    }

    // ----- Strand side

    void start() {
        // No path means the socket was adopted and is already connected, so it goes straight to
        // the peer check.
        if (!dialPath) {
            becomeOpen();
            return;
        }
        // The address holds the socket's folder open until the dial has ended.
        std::optional<UnixSocketAddress> address;
        try {
            address.emplace(*dialPath);
        } catch (const std::exception& failure) {
            end(Phase::invalidated, "cannot connect to '" + dialPath->string() + "': " + failure.what());
            return;
        }
        // Built before `address` is moved into the completion handler below, since it takes its
        // text from there.
        const asio::local::stream_protocol::endpoint endpoint(address->text());
        socket.async_connect(
            endpoint,
            asio::bind_executor(strand, [self = shared_from_this(), held = std::move(address)](
                                            boost::system::error_code error) { self->onConnected(error); }));
    }

    void onConnected(boost::system::error_code error) {
        // Closing the socket in finishEnd() aborts the dial. The connection has already ended by
        // then, so there is nothing to report.
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (error) {
            end(Phase::invalidated, "cannot connect to '" + dialPath->string() + "': " + error.message());
            return;
        }
        becomeOpen();
    }

    void becomeOpen() {
        {
            std::lock_guard lock(mutex);
            if (phase != Phase::connecting) {
                return;
            }
        }
        // Runs before the phase becomes open, so a refused peer receives none of the queued frames
        // and none of its own are read. It runs without the lock because end() takes the mutex
        // itself.
        if (auto refusal = peerRefusal(peerUid(socket.native_handle()), requiredUid)) {
            end(Phase::invalidated, "refused the peer: " + *refusal);
            return;
        }
        bool write = false;
        {
            std::lock_guard lock(mutex);
            // Checked again because another thread may have ended the connection during the peer
            // check. Opening it now would undo that end.
            if (phase != Phase::connecting) {
                return;
            }
            phase = Phase::open;
            directFd = socket.native_handle();
            // Frames sent while idle or connecting were queued without scheduling a write, so the
            // first write is started here. Setting writeScheduled under the same lock makes later
            // senders queue behind them and not write directly.
            if (!queue.empty() && !writeScheduled) {
                writeScheduled = true;
                write = true;
            }
        }
        continueReading();
        if (write) {
            writeNext();
        }
    }

    void finishEnd(Phase target, std::unordered_map<std::uint64_t, Pending>& failed) {
        {
            std::lock_guard lock(mutex);
            // writeDirectly() sends while holding this mutex, so once the lock is obtained no
            // direct send is under way and none can start on the old descriptor.
            directFd = -1;  // before the descriptor is closed and its number can be reused
        }
        // Messages held back at the call limit are discarded undelivered; deliver() would refuse
        // them anyway once the phase is no longer open.
        held.clear();
        heldBytes = 0;
        if (socket.is_open()) {
            boost::system::error_code ignored;
            socket.shutdown(Socket::shutdown_both, ignored);
            socket.close(ignored);
        }
        const auto error =
            makeConnectionError(target == Phase::interrupted ? XPCConnectionErrorCode::interrupted
                                                             : XPCConnectionErrorCode::invalid);
        // The waiting calls are failed before the handler runs, so a handler sees them already
        // settled.
        for (auto& [id, call] : failed) {
            call.done(error, {});
        }
        failed.clear();
        fireHandler(target);
    }

    void fireHandler(Phase target) {
        // These locals outlive the lock below. What they hold may release the last reference to
        // other objects, and such destructors must not run while the mutex is held.
        Handler handler;
        Handler released;
        std::shared_ptr<XPCExportedObject> releasedObject;
        {
            std::lock_guard lock(mutex);
            if (target == Phase::interrupted) {
                if (!interruptionDone) {
                    interruptionDone = true;
                    handler = std::move(interruptionHandler);
                }
            } else {
                // Each handler fires at most once. Invalidation also closes the way for the
                // interruption handler and gives up the exported object, which breaks reference
                // cycles through either; an interruption keeps the object and the invalidation
                // handler.
                if (!invalidationDone) {
                    invalidationDone = true;
                    handler = std::move(invalidationHandler);
                }
                interruptionDone = true;
                released = std::move(interruptionHandler);
                releasedObject = std::move(exportedObject);
            }
        }
        if (handler) {
            try {
                handler();
            } catch (...) {
                log(DiagnosticLevel::error, "a connection handler threw; ignored");
            }
        }
    }

    void onRead(boost::system::error_code error, std::size_t count) {
        // Cleared first, on every outcome, because drain() leaves the reader's buffer alone while
        // this is set.
        readInFlight = false;
        if (error == asio::error::operation_aborted) {
            return;
        }
        // Leftover bytes mean a frame was cut off, since drain() took out the complete ones before
        // this read began. That invalidates the connection, while a close on a frame boundary
        // counts as an interruption.
        if (error == asio::error::eof && reader.buffered() > 0) {
            end(Phase::invalidated, "malformed frame: the stream ended inside a frame (" +
                                        std::to_string(reader.buffered()) + " bytes)");
            return;
        }
        if (error) {
            end(Phase::interrupted,
                error == asio::error::eof ? "the peer closed the connection" : error.message());
            return;
        }
        reader.commit(count);
        continueReading();
    }

    // Posted when the calls in flight fall below the limit while messages were held.
    void resumeReading() {
        {
            std::lock_guard lock(mutex);
            if (phase != Phase::open) {
                return;
            }
        }
        continueReading();
    }

    // Hands over the held and buffered messages, then reads on unless the connection ended, reading paused
    // or a read is already under way. Whatever this throws (a malformed frame, memory that cannot be had for
    // the buffer or a value) ends the connection, never the process.
    void continueReading() {
        std::span<std::uint8_t> space;
        try {
            // resumeReading() can arrive while a read is pending. The held messages are then
            // delivered, but no second read is started; onRead() carries on from there.
            if (drain() != Drained::needMore || readInFlight) {
                return;
            }
            {
                // A receiver or reply handler run by drain() may have ended the connection. The
                // socket can still be open at this point because finishEnd() is only posted, so
                // the phase has to be asked.
                std::lock_guard lock(mutex);
                if (phase != Phase::open) {
                    return;
                }
            }
            space = reader.prepare();
        } catch (const XPCFrameError& fault) {
            end(Phase::invalidated, std::string("malformed frame: ") + fault.what());
            return;
        } catch (const std::bad_alloc&) {
            end(Phase::invalidated, "out of memory while reading a frame");
            return;
        } catch (const std::exception& error) {
            end(Phase::invalidated, std::string("reading a frame failed: ") + error.what());
            return;
        } catch (...) {
            end(Phase::invalidated, "reading a frame failed");
            return;
        }
        // From here until onRead() the prepared space belongs to the socket operation. The
        // handler's reference keeps the Impl, and with it the reader's buffer, alive.
        readInFlight = true;
        socket.async_read_some(asio::buffer(space.data(), space.size()),
                               asio::bind_executor(strand, [self = shared_from_this()](
                                                               boost::system::error_code error,
                                                               std::size_t n) { self->onRead(error, n); }));
    }

    // Hands over the buffered messages in order until more bytes are needed or the connection ends. A reply
    // completes its call at once. A call that finds the limit of calls in flight reached is held, and so is
    // every call and one-way message behind it, so the exported object gets them in the order they came;
    // the held ones go first as calls in flight are answered. Reading pauses only when the held messages
    // reach their bounds: the messages behind stay in the reader, and the rest in the socket.
    Drained drain() {
        // Held messages are older than those in the reader, so they go first. With a limit of 2
        // and calls 1 and 2 unanswered, call 3 and a one-way message 4 are held; once call 1 is
        // answered, 3 is admitted and 4 follows it.
        if (!releaseHeld()) {
            return Drained::ended;
        }
        if (heldIsFull()) {
            return Drained::paused;
        }
        if (readInFlight) {
            return Drained::needMore;  // the reader's buffer is the read's until it ends
        }
        while (auto message = reader.next(maxIncomingValues())) {
            // Replies pass the held messages by. The exported object may need such a reply before
            // it can answer a call, so holding it back could leave both sides waiting.
            if (message->kind == XPCMessageKind::reply || message->kind == XPCMessageKind::failedReply) {
                if (!complete(std::move(*message))) {
                    return Drained::ended;
                }
                continue;
            }
            // The order of the tests matters: when something is already held, admitCall() is not
            // asked, so a call that is held has not been counted yet. It is counted when
            // releaseHeld() lets it in.
            if (!held.empty() || (message->kind == XPCMessageKind::call && !admitCall())) {
                hold(std::move(*message));
                if (heldIsFull()) {
                    return Drained::paused;
                }
                continue;
            }
            if (!deliver(std::move(*message))) {
                return Drained::ended;
            }
        }
        return Drained::needMore;
    }

    // Delivers the held messages in order until a call among them finds the limit still reached. False when
    // the connection ended.
    bool releaseHeld() {
        while (!held.empty()) {
            if (held.front().message.kind == XPCMessageKind::call && !admitCall()) {
                // admitCall() has set waitingForAnswer, so the next answer written will bring the
                // strand back here. One-way messages need no admission and go out until a call
                // blocks the line.
                return true;
            }
            // Only the message is moved out; the size next to it is a plain number and stays
            // readable for the subtraction. The entry leaves the queue before delivery, so it
            // cannot be delivered twice.
            XPCMessage message = std::move(held.front().message);
            heldBytes -= held.front().bytes;
            held.pop_front();
            if (!deliver(std::move(message))) {
                return false;
            }
        }
        return true;
    }

    void hold(XPCMessage message) {
        const std::size_t bytes = frameSize(message);
        // The bound is tested after adding, so the last message may overshoot it: with a bound of
        // 1000 bytes and 900 held, one of 300 brings the total to 1200 and then pauses reading.
        heldBytes += bytes;
        held.push_back(HeldMessage{std::move(message), bytes});
    }

    bool heldIsFull() const {
        // The test for emptiness matters when a bound is 0. Otherwise reading would pause with no
        // held call to wait for, and no answer would wake it again.
        return !held.empty() &&
               (held.size() >= options.maxHeldIncomingMessages || heldBytes >= options.maxHeldIncomingBytes);
    }

    // The most values an incoming message may carry: a call fits the exported interface, a reply the remote
    // one, a failed reply carries one error.
    std::size_t maxIncomingValues() const {
        std::lock_guard lock(mutex);
        // The 1 leaves room for the error of a failed reply even when both interfaces are empty.
        // Largest arities of 3 and 0 give 3; 0 and 0 give 1.
        return std::max({exportedInterface.largestArity(), remoteInterface.largestArity(), std::size_t{1}});
    }

    // Counts an incoming call in flight, or, at the limit, asks to be woken when one is answered and refuses
    // it.
    bool admitCall() {
        std::lock_guard lock(mutex);
        if (callsInFlight >= maxCallsInFlight) {
            // Set under the same lock that answersWrittenLocked() needs, so an answer written at
            // this very moment cannot slip between the refusal and the request to be woken.
            waitingForAnswer = true;
            return false;
        }
        ++callsInFlight;
        return true;
    }

    // `count` answers were written; true when a call was refused at the limit and held messages may now go
    // in. Under `mutex`.
    bool answersWrittenLocked(std::size_t count) {
        // The minimum keeps the unsigned counter from wrapping below zero: 3 answers against 2
        // calls in flight leave 0.
        callsInFlight -= std::min(count, callsInFlight);
        if (waitingForAnswer && callsInFlight < maxCallsInFlight && phase == Phase::open) {
            // Cleared so that one refusal causes one wake-up. If the limit is reached again during
            // the resumed drain, admitCall() sets it anew.
            waitingForAnswer = false;
            return true;
        }
        return false;
    }

    void postResumeReading() {
        asio::post(strand, [self = shared_from_this()] { self->resumeReading(); });
    }

    bool deliver(XPCMessage message) {
        XPCInterface interface;
        std::shared_ptr<XPCExportedObject> object;
        {
            std::lock_guard lock(mutex);
            if (phase != Phase::open) {
                return false;
            }
            // Both are copied per message, so the object can be called without the lock and a
            // change of interface or object applies from the next message on.
            interface = exportedInterface;
            object = exportedObject;
        }
        if (auto fault = interface.checkIncoming(message)) {
            end(Phase::invalidated, *fault);
            return false;
        }
        // Looked up before the selector is moved away on the next line. The dereference relies on
        // checkIncoming() having refused undeclared selectors, and the reference stays valid as
        // long as the local `interface`.
        const auto& declaration = *interface.find(message.selector);
        XPCIncomingMessage incoming{std::move(message.selector), std::move(message.values), std::nullopt};
        if (message.kind == XPCMessageKind::call) {
            // The reply gets a weak pointer, so an answer that is kept for later does not keep the
            // connection's state alive.
            incoming.reply.emplace(weak_from_this(), message.id, interface, declaration);
        }
        if (!object) {
            log(DiagnosticLevel::warn, "has no exported object; '" + declaration.selector + "' dropped");
            return true;
        }
        // Covers the call to receive() and ends with this function; work that the object defers to
        // later runs outside it.
        const CurrentConnectionScope scope(serialId);
        try {
            object->receive(std::move(incoming));
        } catch (...) {
            // A throwing receiver costs its own message and no more: true is returned, so the
            // connection stays up and the messages behind it are still delivered.
            log(DiagnosticLevel::error,
                "the exported object threw while handling '" + declaration.selector + "'");
        }
        return true;
    }

    bool complete(XPCMessage message) {
        Pending call;
        std::optional<std::string> fault;
        {
            std::lock_guard lock(mutex);
            if (phase != Phase::open) {
                return false;
            }
            const auto found = pending.find(message.id);
            if (found == pending.end()) {
                // An answer to an id that is not waiting invalidates the connection. This includes
                // a second reply to the same call, because the first one removed the entry.
                fault = std::string(kindName(message.kind)) + " to unknown message id " +
                        std::to_string(message.id);
            } else if (message.kind == XPCMessageKind::reply) {
                // Checked under the lock because `found` points into `pending`. The declaration
                // has reply slots to compare with, since sendCall() refuses one-way selectors.
                fault = XPCInterface::checkValues(*found->second.declaration->reply, message.values);
                if (fault) {
                    fault = "reply to '" + found->second.declaration->selector + "': " + *fault;
                }
            }
            if (!fault) {
                // Taken out before `done` runs, so the completion is called without the lock and
                // may send further messages. A failed end afterwards cannot complete the same call
                // twice.
                call = std::move(found->second);
                pending.erase(found);
            }
        }
        if (fault) {
            end(Phase::invalidated, *fault);
            return false;
        }
        try {
            if (message.kind == XPCMessageKind::reply) {
                call.done(std::nullopt, std::move(message.values));
            } else {
                call.done(message.values.front().takeOptionalError(), {});
            }
        } catch (...) {
            log(DiagnosticLevel::error,
                "the reply handler of '" + call.declaration->selector + "' threw; ignored");
        }
        return true;
    }

    void writeNext() {
        std::size_t batchBytes = 0;
        {
            std::lock_guard lock(mutex);
            // The single place where a chain of successful writes stops. Until then writeScheduled
            // stays true, so senders only append to the queue and never start a second,
            // overlapping write.
            if (phase != Phase::open || queue.empty()) {
                writeScheduled = false;
                return;
            }
            // The first frame is taken whatever its size, or a frame above the batch limit would
            // never leave. Frames of 600 KiB and 500 KiB go in two writes, as together they exceed
            // 1024 KiB; a 3 MiB frame goes alone.
            while (!queue.empty() && writing.size() < kWriteBatchFrames &&
                   (writing.empty() || batchBytes + queue.front().bytes.size() <= kWriteBatchBytes)) {
                batchBytes += queue.front().bytes.size();
                // Frames being written no longer count against the queue limits, so those bound
                // what is waiting and not what the socket is taking.
                queuedBytes -= queue.front().bytes.size();
                writing.push_back(std::move(queue.front()));
                queue.pop_front();
            }
        }
        buffers.clear();
        for (const auto& frame : writing) {
            // These buffers only point into the frames, so `writing` must stay untouched until
            // onWritten() clears it.
            buffers.push_back(asio::buffer(frame.bytes));
        }
        asio::async_write(socket, buffers,
                          asio::bind_executor(
                              strand, [self = shared_from_this()](boost::system::error_code error,
                                                                  std::size_t) { self->onWritten(error); }));
    }

    void onWritten(boost::system::error_code error) {
        // Counted before the batch is cleared. A call leaves callsInFlight when its answer has
        // been written, not when it is queued, so a peer that does not read its answers cannot
        // have ever more calls admitted.
        const auto answers = static_cast<std::size_t>(std::count_if(
            writing.begin(), writing.end(), [](const QueuedFrame& frame) { return frame.answer; }));
        writing.clear();
        if (error) {
            {
                std::lock_guard lock(mutex);
                writeScheduled = false;
            }
            // An aborted write comes from the socket being closed by finishEnd(), so the
            // connection has already ended.
            if (error != asio::error::operation_aborted) {
                end(Phase::interrupted, error.message());
            }
            return;
        }
        bool resume = false;
        {
            std::lock_guard lock(mutex);
            resume = answersWrittenLocked(answers);
        }
        if (resume) {
            postResumeReading();
        }
        writeNext();
    }

    // ----- Queue (any thread)

    // `answer`: the frame answers an incoming call.
    Queued queueFrame(XPCBytes frame, bool answer, std::uint64_t id, Pending* call, XPCError& endError) {
        bool post = false;
        bool resume = false;
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::interrupted || phase == Phase::invalidated) {
                endError =
                    makeConnectionError(phase == Phase::interrupted ? XPCConnectionErrorCode::interrupted
                                                                    : XPCConnectionErrorCode::invalid);
                return Queued::ended;
            }
            // Applies to answers as well as to new messages. With a limit of 1000 bytes and 900
            // waiting, a frame of 100 still fits and one of 101 does not.
            if (queue.size() >= options.maxQueuedFrames ||
                queuedBytes + frame.size() > options.maxQueuedBytes) {
                // Recorded for the message in endForFullQueue(), because end() empties the queue
                // before anyone could read its size.
                fullQueueFrames = queue.size();
                fullQueueBytes = queuedBytes;
                return Queued::full;
            }
            if (call != nullptr) {
                // Registered in the same locked section that may send the frame, so even the
                // fastest reply finds its entry: complete() needs this lock first.
                pending.emplace(id, std::move(*call));
            }
            if (writeDirectly(frame)) {
                resume = answer && answersWrittenLocked(1);
            } else {
                queuedBytes += frame.size();
                queue.push_back(QueuedFrame{std::move(frame), answer});
                // While the connection is not open yet the frame just waits; becomeOpen() starts
                // the writing.
                if (phase == Phase::open && !writeScheduled) {
                    writeScheduled = true;
                    post = true;
                }
            }
        }
        if (post) {
            asio::post(strand, [self = shared_from_this()] { self->writeNext(); });
        }
        if (resume) {
            postResumeReading();
        }
        return Queued::yes;
    }

    // With nothing queued and no write under way, the frame goes straight to the socket from the sending
    // thread (without waiting): the common case of one message at a time then costs no hop to the strand.
    // True when it was written whole; otherwise what was not written stays in `frame` for the strand, and an
    // error is left for the strand's write to report. Called under `mutex`, which also guards `directFd`.
    bool writeDirectly(XPCBytes& frame) {
        // Any frame still queued or being written must go first. Sending past it would change the
        // order, or put this frame into the middle of one that is partly written.
        if (phase != Phase::open || writeScheduled || !queue.empty() || directFd < 0) {
            return false;
        }
        const ssize_t written = ::send(directFd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written == static_cast<ssize_t>(frame.size())) {
            return true;
        }
        if (written > 0) {
            // Keeps the unsent tail: of 100 bytes with 40 written, 60 stay and enter the empty
            // queue at the front. The caller sets writeScheduled under the same lock, so no other
            // frame can get in between.
            frame.erase(frame.begin(), frame.begin() + written);
        }
        return false;
    }

    // A reply or failed reply: nothing to tell when it cannot be sent.
    void queueAnswer(XPCBytes frame) {
        XPCError ignored;
        // A connection that has ended needs no action here, as the peer can no longer receive the
        // answer. A full queue does, since otherwise the peer would wait for an answer that was
        // discarded.
        if (queueFrame(std::move(frame), true, 0, nullptr, ignored) == Queued::full) {
            endForFullQueue();
        }
    }

    void endForFullQueue() {
        std::size_t frames = 0;
        std::size_t bytes = 0;
        {
            std::lock_guard lock(mutex);
            frames = fullQueueFrames;
            bytes = fullQueueBytes;
        }
        end(Phase::invalidated, "the send queue is full (" + std::to_string(frames) + " frames, " +
                                    std::to_string(bytes) + " bytes waiting; the peer does not read)");
    }

    // Completes the call from the strand, so a sender that holds its own lock while sending is not
    // re-entered by its completion.
    void failLater(XPCCallCompletion done, XPCError error) {
        asio::post(strand, [done = std::move(done), error = std::move(error)]() mutable {
            done(std::move(error), {});
        });
    }

    // ----- State

    const runtime::Strand strand;
    Socket socket;  // strand only
    const XPCConnectionId serialId;
    const std::optional<std::filesystem::path> dialPath;
    const XPCConnectionOptions options;
    const uid_t requiredUid;
    std::atomic<std::uint64_t> nextMessageId{1};

    mutable std::mutex mutex;
    Phase phase = Phase::idle;
    bool resumed = false;
    bool wasInterrupted = false;
    XPCInterface exportedInterface;
    XPCInterface remoteInterface;
    std::shared_ptr<XPCExportedObject> exportedObject;
    Handler interruptionHandler;
    Handler invalidationHandler;
    bool interruptionDone = false;  // run, or no longer possible
    bool invalidationDone = false;
    std::unordered_map<std::uint64_t, Pending> pending;
    std::deque<QueuedFrame> queue;
    std::size_t queuedBytes = 0;
    bool writeScheduled = false;  // a writeNext() is posted or a write is in flight
    int directFd = -1;            // the socket while it is open, for writeDirectly()
    std::size_t fullQueueFrames = 0;
    std::size_t fullQueueBytes = 0;
    // An option of 0 is raised to 1. With 0 no call would ever be admitted, and no answer could
    // come to release the held ones. It reads `options`, which therefore has to be declared
    // earlier.
    const std::size_t maxCallsInFlight = std::max<std::size_t>(options.maxIncomingCallsInFlight, 1);
    std::size_t callsInFlight = 0;  // incoming calls admitted whose answer is not yet written
    bool waitingForAnswer = false;  // a call was refused at the limit: wake the reader at the next answer

    // Strand only.
    XPCFrameReader reader;
    bool readInFlight = false;
    // Calls read at the limit of calls in flight, and the calls and one-way messages read behind them.
    struct HeldMessage {
        XPCMessage message;
        std::size_t bytes = 0;  // its frame size
    };
    std::deque<HeldMessage> held;
    std::size_t heldBytes = 0;
    // The batch of the write in flight; empty whenever writeNext() starts to fill it.
    std::vector<QueuedFrame> writing;
    std::vector<asio::const_buffer> buffers;
};

std::shared_ptr<XPCConnection> XPCConnection::dial(runtime::Pool& pool, std::filesystem::path socketPath,
                                                   XPCConnectionOptions options) {
    auto impl = std::make_shared<Impl>(pool, std::move(socketPath), std::move(options));
    // The connection is returned idle. Handlers, interfaces and the exported object can be set
    // before resume() starts the dial, so no early message is missed.
    return std::shared_ptr<XPCConnection>(new XPCConnection(std::move(impl)));
}

std::shared_ptr<XPCConnection> XPCConnection::adopt(runtime::Pool& pool, int socketFd,
                                                    XPCConnectionOptions options) {
    auto impl = std::make_shared<Impl>(pool, std::nullopt, std::move(options));
    boost::system::error_code error;
    impl->socket.assign(asio::local::stream_protocol(), socketFd, error);
    if (error) {
        ::close(socketFd);
        throw boost::system::system_error(error, "XPC connection: cannot adopt the socket");
    }
    return std::shared_ptr<XPCConnection>(new XPCConnection(std::move(impl)));
}

XPCConnection::XPCConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

XPCConnection::~XPCConnection() {
    // The empty reason keeps end() from logging an ordinary close. Waiting calls and the
    // invalidation handler still run on the strand, possibly after this object is gone.
    impl_->end(Impl::Phase::invalidated, std::string());
}

XPCConnectionId XPCConnection::serialId() const {
    return impl_->serialId;
}

void XPCConnection::setExportedInterface(XPCInterface interface) {
    std::lock_guard lock(impl_->mutex);
    impl_->exportedInterface = std::move(interface);
}

void XPCConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object) {
    // Declared before the lock and therefore destroyed after it, so the old object's destructor
    // runs with the mutex free. After invalidation a new object is not stored, because
    // fireHandler() may already have done its release.
    std::shared_ptr<XPCExportedObject> previous;
    std::lock_guard lock(impl_->mutex);
    previous = std::move(impl_->exportedObject);
    if (impl_->phase != Impl::Phase::invalidated) {
        impl_->exportedObject = std::move(object);
    }
}

void XPCConnection::setRemoteObjectInterface(XPCInterface interface) {
    std::lock_guard lock(impl_->mutex);
    impl_->remoteInterface = std::move(interface);
}

XPCInterface XPCConnection::exportedInterface() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->exportedInterface;
}

XPCInterface XPCConnection::remoteObjectInterface() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->remoteInterface;
}

void XPCConnection::setInterruptionHandler(Handler handler) {
    impl_->setHandler(true, std::move(handler));
}

void XPCConnection::setInvalidationHandler(Handler handler) {
    impl_->setHandler(false, std::move(handler));
}

XPCRemoteProxy XPCConnection::remoteObjectProxyWithErrorHandler(XPCRemoteProxy::ErrorHandler errorHandler) {
    // The proxy is built with the interface set at this moment, while sendCall() and sendOneWay()
    // check against the one set at the time of sending.
    return XPCRemoteProxy(impl_, remoteObjectInterface(), std::move(errorHandler));
}

void XPCConnection::resume() {
    impl_->resume();
}

void XPCConnection::invalidate() {
    // Returns before the socket is closed; messages already queued are dropped and not flushed.
    // Repeated calls have no further effect.
    impl_->end(Impl::Phase::invalidated, std::string());
}

bool XPCConnection::isInterrupted() const {
    return impl_->isInterrupted();
}

bool XPCConnection::isInvalidated() const {
    return impl_->isInvalidated();
}

}  // namespace quarn::platform::xpc
