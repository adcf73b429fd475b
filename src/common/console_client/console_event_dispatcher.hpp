#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::common {

// One console event as the client's handlers receive it.
struct ConsoleEvent {
    std::string consoleId;
    std::string messageType;
    std::string eventType;
    std::string payload;  // compact JSON
};

// The console client's own thread for events: deliver() queues an event and returns; the thread calls every
// registered handler with it, in registration order, never holding a lock. A handler registered again under
// the same client id keeps its place. Handlers added or removed while an event is being delivered take effect
// from the next event. A handler that throws is logged and the others still run. Destroying the dispatcher
// delivers what is queued no more and joins the thread.
class ConsoleEventDispatcher {
  public:
    using Handler = std::function<void(const std::string& consoleId, const std::string& messageType,
                                       const std::string& eventType, const std::string& payload)>;

    ConsoleEventDispatcher();
    ~ConsoleEventDispatcher();
    ConsoleEventDispatcher(const ConsoleEventDispatcher&) = delete;
    ConsoleEventDispatcher& operator=(const ConsoleEventDispatcher&) = delete;

    void addHandler(std::string clientId, Handler handler);
    void removeHandler(const std::string& clientId);
    void deliver(ConsoleEvent event);

    std::thread::id threadId() const { return thread_.get_id(); }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::pair<std::string, Handler>> handlers_;
    std::deque<ConsoleEvent> queue_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace quarn::common
