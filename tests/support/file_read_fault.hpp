#pragma once

#include <memory>
#include <mutex>

#include "platform/foundation/shared_defaults.hpp"

namespace quarn::testing {

// A reader for SharedDefaults that fails as the system does for a passing reason (EIO, EMFILE, ...) while a
// failure is set, and reads the real file otherwise: the tests run as root, so file modes cannot make a read
// fail. The reader keeps working after this object is gone. Safe from any thread.
class FileReadFault {
  public:
    static constexpr int kEveryRead = -1;

    // The next `reads` reads (every one, by default) fail with `errorNumber`; 0 lets reads through again.
    void failWith(int errorNumber, int reads = kEveryRead);

    platform::SharedDefaults::FileReader reader() const;

  private:
    struct State {
        std::mutex mutex;
        int errorNumber = 0;
        int reads = kEveryRead;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarn::testing
