#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "runtime/task.hpp"

namespace quarn::bench {

// A fresh folder in the temporary directory (TMPDIR), named after `prefix`, removed with everything in it
// when destroyed.
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Waits on the calling thread for a task that runs on the pool; gives its value or rethrows its error.
template <class T>
T waitFor(const runtime::Task<T>& task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    task.state()->onFinish([done] { done->set_value(); });
    finished.wait();
    if (auto error = task.error()) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return task.takeValue();
    }
}

// Runs the benchmarks the command line asks for, then `atEnd` (which drops what they shared) before the
// library shuts down. An error thrown out of a benchmark is reported under `program` and ends the run with
// status 1.
inline int runBenchmarks(int argc, char** argv, std::string_view program,
                         const std::function<void()>& atEnd) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    int status = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), error.what());
        status = 1;
    }
    atEnd();
    benchmark::Shutdown();
    return status;
}

}  // namespace quarn::bench
