#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quarn::tools {

// What a held connection is doing, as its table sees it.
enum class SimConnectionActivity {
    starting,      // idle: its TLS handshake, then the wait for its first request
    waiting,       // idle: kept open after an answer, no byte of its next request arrived yet
    reading,       // idle: reading a request's header
    serving,       // busy: a request being served
    eventChannel,  // busy: an event channel, from its upgrade on
};

// The connections a server holds, at most `capacity` of them. A connection is idle while the server waits
// for its client (the TLS handshake, the next request, its header) and busy while a request of it is served
// (an event channel is busy for its life). When the table is full, a new connection takes the place of the
// connection that has been idle the longest: that one is told to close. When every connection is busy the
// new one is refused. So a crowd of clients that connect and send nothing cannot lock out one that asks
// something, nor push out a request being served.
//
// The count includes the connections told to close until they leave, so it can reach twice the capacity
// for the moment they take to close, never more. It also counts, for tests and the control socket, the
// connections admitted in all (refused ones too) and the most held at once that were not event channels.
//
// Thread-safe; the close callbacks run on the calling thread (of admit() or closeWaiting()), outside the
// table's lock, and must only start the close (post it to the connection's executor). The table must
// outlive its slots.
class SimConnectionTable {
  public:
    // A connection's place in the table, given back when destroyed.
    class Slot {
      public:
        // Made by the table only.
        class Key {
            friend class SimConnectionTable;
            Key() = default;
        };

        Slot(Key, SimConnectionTable& table, std::uint64_t key) : table_(table), key_(key) {}
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // False when the table has told the connection to close (it then stops serving). A connection
        // stays an event channel once it is one.
        bool enter(SimConnectionActivity activity);

      private:
        SimConnectionTable& table_;
        const std::uint64_t key_;
    };

    explicit SimConnectionTable(std::size_t capacity);
    SimConnectionTable(const SimConnectionTable&) = delete;
    SimConnectionTable& operator=(const SimConnectionTable&) = delete;

    // A slot for a new connection (starting), which `close` closes; none when every held connection is busy.
    std::unique_ptr<Slot> admit(std::function<void()> close);
    // Tells every waiting connection to close; how many were told.
    std::size_t closeWaiting();

    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Connections offered to admit() in all, refused ones included.
    std::uint64_t admitted() const;
    // The most connections held at once that were not event channels, since the start or the last
    // resetPeak() (which sets it to the number held now).
    std::size_t peakRequestConnections() const;
    void resetPeak();

  private:
    struct Entry {
        std::function<void()> close;
        SimConnectionActivity activity = SimConnectionActivity::starting;
        bool closing = false;
        std::uint64_t idleSince = 0;
    };

    static bool isIdle(SimConnectionActivity activity);
    void release(std::uint64_t key);
    bool enter(std::uint64_t key, SimConnectionActivity activity);
    std::size_t requestConnections() const;  // under the lock

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::size_t closing_ = 0;
    std::size_t channels_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t admitted_ = 0;
    std::uint64_t nextKey_ = 0;
    std::uint64_t tick_ = 0;
};

}  // namespace quarn::tools
