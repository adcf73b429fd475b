#include "fennor/process_lifeline.hpp"

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/pool.hpp"

namespace quarn::fennor {

struct ProcessLifeline::State : std::enable_shared_from_this<State> {
    State(runtime::Strand strand, int descriptor, std::function<void()> onEnd)
        : strand(strand), pipe(strand, descriptor), onEnd(std::move(onEnd)) {}

    void readNext() {
        pipe.async_read_some(asio::buffer(scratch),
                             [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                                 if (!error) {
                                     self->readNext();  // nobody writes, but a byte is no reason to end
                                     return;
                                 }
                                 self->ended();
                             });
    }

    void ended() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            handler = std::exchange(onEnd, {});
        }
        if (handler) {
            handler();
        }
    }

    runtime::Strand strand;
    asio::posix::stream_descriptor pipe;
    std::array<char, 64> scratch{};
    std::mutex mutex;
    std::function<void()> onEnd;
};

ProcessLifeline::ProcessLifeline(runtime::Pool& pool, int descriptor, std::function<void()> onEnd)
    : state_(std::make_shared<State>(pool.makeStrand(), descriptor, std::move(onEnd))) {
    asio::post(state_->strand, [state = state_] { state->readNext(); });
}

ProcessLifeline::~ProcessLifeline() {
    {
        std::lock_guard lock(state_->mutex);
        state_->onEnd = {};
    }
    // The descriptor belongs to the strand: it is closed there, which ends the pending read.
    asio::post(state_->strand, [state = state_] {
        boost::system::error_code ignored;
        state->pipe.close(ignored);
    });
}

}  // namespace quarn::fennor
