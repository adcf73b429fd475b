#pragma once

#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"

namespace quarn::runtime {

// A completion token that marks its operation's handler as a continuation of the work under way: a coroutine
// that starts an operation and then suspends at once. Asio then queues the handler's completion (an
// operation that completed at once, the steps of a composed operation) on the thread that started it, which
// is about to return to the pool, instead of waking another thread for it: the hand-offs between the pool's
// threads cost more than a short step of a request does. Use it for a coroutine's own awaits only, never
// for a handler that runs while the caller goes on with other work.
template <class Token>
struct Continuing {
    Token token;
};

template <class Token>
constexpr Continuing<std::decay_t<Token>> continuing(Token&& token) {
    return {std::forward<Token>(token)};
}

namespace detail {

template <class Handler>
class ContinuingHandler {
  public:
    explicit ContinuingHandler(Handler handler) : handler_(std::move(handler)) {}

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }

    const Handler& handler() const noexcept { return handler_; }

  private:
    Handler handler_;
};

}  // namespace detail
}  // namespace quarn::runtime

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<quarn::runtime::Continuing<Token>, Signatures...> {
    template <class Initiation>
    struct Wrapped {
        Initiation initiation;

        template <class Handler, class... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(quarn::runtime::detail::ContinuingHandler<std::decay_t<Handler>>(
                                      std::forward<Handler>(handler)),
                                  std::forward<Args>(args)...);
        }
    };

    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        return async_result<Token, Signatures...>::initiate(
            Wrapped<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
            std::forward<RawToken>(token).token, std::forward<Args>(args)...);
    }
};

// The handler's executor, allocator and cancellation slot are those of the handler it wraps.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, quarn::runtime::detail::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const quarn::runtime::detail::ContinuingHandler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler());
    }
    static auto get(const quarn::runtime::detail::ContinuingHandler<Handler>& h,
                    const DefaultCandidate& c) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler(), c);
    }
};

}  // namespace boost::asio
