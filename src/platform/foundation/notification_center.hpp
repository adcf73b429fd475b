#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::platform {

// One notification: its name, the sender (when there is one) and a small dictionary of text values.
struct Notification {
    explicit Notification(std::string name, std::optional<std::string> object = std::nullopt,
                          std::map<std::string, std::string> userInfo = {})
        : name(std::move(name)), object(std::move(object)), userInfo(std::move(userInfo)) {}

    std::string name;
    std::optional<std::string> object;
    std::map<std::string, std::string> userInfo;

    bool operator==(const Notification&) const = default;
};

// Names an observer for removeObserver(). A default-constructed token names none.
struct ObserverToken {
    std::uint64_t id = 0;

    explicit operator bool() const { return id != 0; }
    bool operator==(const ObserverToken&) const = default;
};

// The in-process notification centre. post() delivers synchronously on the posting thread to every observer
// of the name, in registration order, and returns once they all ran. Observers may add and remove observers
// (themselves included) while a post is delivered: a removed observer that has not run yet does not run, an
// observer added meanwhile does not see that post. Every member is safe from any thread; observers are never
// called with the centre's lock held. Removing an observer from one thread while another thread is running it
// does not wait for that call to end.
class NotificationCenter {
  public:
    using Handler = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    // Observers still registered are dropped; a handler destroyed here may remove its own observer.
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Observes every notification of this name, from any sender.
    ObserverToken addObserver(std::string name, Handler handler);
    // Observes the notifications of this name whose object equals `object`.
    ObserverToken addObserver(std::string name, std::string object, Handler handler);
    // Unknown or already removed tokens are ignored.
    void removeObserver(ObserverToken token);

    void post(const Notification& notification);

  private:
    struct Registration;

    ObserverToken add(std::string name, std::optional<std::string> object, Handler handler);

    std::mutex mutex_;
    std::uint64_t lastId_ = 0;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace quarn::platform
