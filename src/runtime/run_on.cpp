#include "runtime/run_on.hpp"

#include <optional>

namespace quarn::runtime::detail {

namespace {

// Takes the caller's cancel hook back when the wait ends, or when its frame goes without an end.
class ForwardedCancel {
  public:
    ForwardedCancel(std::shared_ptr<TaskState> parent, const std::shared_ptr<TaskState>& child)
        : parent_(std::move(parent)) {
        if (!parent_) {
            return;
        }
        // Weakly: a caller cancelled after its child has gone has nothing to pass on.
        const std::weak_ptr<TaskState> weakChild = child;
        hook_ = parent_->addHook([weakChild] {
            if (const auto child = weakChild.lock()) {
                child->cancel();
            }
        });
        if (!hook_) {
            child->cancel();
        }
    }
    ~ForwardedCancel() {
        if (parent_ && hook_) {
            parent_->removeHook(*hook_);
        }
    }
    ForwardedCancel(const ForwardedCancel&) = delete;
    ForwardedCancel& operator=(const ForwardedCancel&) = delete;

  private:
    std::shared_ptr<TaskState> parent_;
    std::optional<TaskState::HookId> hook_;
};

}  // namespace

asio::awaitable<void> joinChild(std::shared_ptr<TaskState> child) {
    const ForwardedCancel forward(taskStateOf(co_await asio::this_coro::executor), child);
    co_await TaskHandle(child).finished();
}

}  // namespace quarn::runtime::detail
