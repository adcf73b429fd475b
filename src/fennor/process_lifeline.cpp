#include "fennor/process_lifeline.hpp"

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>
#include <utility>

#include "platform/fileprovider/extension_program.hpp"
#include "runtime/asio.hpp"
#include "runtime/pool.hpp"

namespace quarn::fennor {

struct ProcessLifeline::State : std::enable_shared_from_this<State> {
    State(runtime::Strand strand, int descriptor, std::function<void()> onEnd, MessageHandler onMessage)
        : strand(strand),
          pipe(strand, descriptor),
          onEnd(std::move(onEnd)),
          onMessage(std::move(onMessage)) {}

    void readNext() {
        pipe.async_read_some(asio::buffer(scratch),
                             [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                                 if (!error) {
                                     self->take(size);
                                     self->readNext();
                                     return;
                                 }
                                 self->ended();
                             });
    }

    // Splits what was read into lines; runs on the strand, so lines reach the handler in order.
    void take(std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = scratch[i];
            if (c != '\n') {
                if (line.size() + 1 < platform::kExtensionMessageMaxLength) {  // room for its "\n"
                    line += c;
                } else {
                    overlong = true;
                }
                continue;
            }
            std::string message = std::exchange(line, {});
            if (std::exchange(overlong, false) || message.empty()) {
                continue;
            }
            MessageHandler handler;
            {
                std::lock_guard lock(mutex);
                handler = onMessage;
            }
            if (handler) {
                handler(message);
            }
        }
    }

    void ended() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            handler = std::exchange(onEnd, {});
            onMessage = {};
        }
        if (handler) {
            handler();
        }
    }

    runtime::Strand strand;
    asio::posix::stream_descriptor pipe;
    // A whole message fits: a sequenced-packet lifeline hands over one message per read and drops what a
    // smaller buffer cannot hold.
    std::array<char, platform::kExtensionMessageMaxLength> scratch{};
    std::string line;       // strand only
    bool overlong = false;  // strand only: the line being read is dropped
    std::mutex mutex;
    std::function<void()> onEnd;
    MessageHandler onMessage;
};

ProcessLifeline::ProcessLifeline(runtime::Pool& pool, int descriptor, std::function<void()> onEnd,
                                 MessageHandler onMessage)
    : state_(std::make_shared<State>(pool.makeStrand(), descriptor, std::move(onEnd), std::move(onMessage))) {
    asio::post(state_->strand, [state = state_] { state->readNext(); });
}

ProcessLifeline::~ProcessLifeline() {
    {
        std::lock_guard lock(state_->mutex);
        state_->onEnd = {};
        state_->onMessage = {};
    }
    // The descriptor belongs to the strand: it is closed there, which ends the pending read.
    asio::post(state_->strand, [state = state_] {
        boost::system::error_code ignored;
        state->pipe.close(ignored);
    });
}

}  // namespace quarn::fennor
