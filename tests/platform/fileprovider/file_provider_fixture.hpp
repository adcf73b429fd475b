#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::platform {

// Domains of the tests, in the registry's identifier form.
inline const FileProviderDomain kAlpha{"com.orvex.quarn.domain_10_0_0_1", "Alpha"};
inline const FileProviderDomain kBeta{"com.orvex.quarn.domain_10_0_0_2", "Beta"};
inline const FileProviderDomain kGamma{"com.orvex.quarn.domain_10_0_0_3", "Gamma"};

// A File Provider system on private folders and virtual time, with helpers that run one call on the main
// loop and give its answer, and the diagnostic lines the stand-in wrote.
class FileProviderTest : public quarn::testing::EnvironmentTest {
  protected:
    FileProviderTest() {
        runtime::setDiagnosticSink([this](runtime::DiagnosticLevel level, std::string_view text) {
            std::lock_guard lock(linesMutex_);
            lines_.emplace_back(level, std::string(text));
        });
    }

    ~FileProviderTest() override {
        clock_.pool().shutdown();
        runtime::setDiagnosticSink({});
    }

    // A fresh system on the same folders, as after a restart of the application.
    std::unique_ptr<FileProviderSystem> restart() const {
        return std::make_unique<FileProviderSystem>(environment_);
    }

    // The test's system, made on first use (so that a test can prepare the registry file first).
    FileProviderSystem& system() {
        if (!system_) {
            system_ = restart();
        }
        return *system_;
    }

    template <class T>
    runtime::Task<T> start(asio::awaitable<T> call) {
        return runtime::spawn(clock_.mainExecutor(), std::move(call));
    }

    // Runs the call to its end on the main loop; its value, or its error rethrown.
    template <class T>
    T await(asio::awaitable<T> call) {
        auto task = start(std::move(call));
        clock_.runUntilIdle();
        if (!task.isFinished()) {
            throw std::logic_error("the call did not complete");
        }
        if (const auto error = task.error()) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            return task.takeValue();
        }
    }

    // The FileProviderError that the call fails with (a test failure when it does not).
    template <class T>
    FileProviderError errorOf(asio::awaitable<T> call) {
        try {
            await(std::move(call));
        } catch (const FileProviderError& error) {
            return error;
        }
        ADD_FAILURE() << "the call did not fail with a FileProviderError";
        return FileProviderError("none", 0, "none");
    }

    std::vector<std::string> linesAt(runtime::DiagnosticLevel level) {
        std::lock_guard lock(linesMutex_);
        std::vector<std::string> found;
        for (const auto& [lineLevel, text] : lines_) {
            if (lineLevel == level) {
                found.push_back(text);
            }
        }
        return found;
    }

    std::filesystem::path domainsDir() const { return environment_.folders.domainsDir(); }
    std::filesystem::path preservedDir() const { return environment_.folders.dataDir() / "preserved"; }
    std::filesystem::path registryFile() const {
        return environment_.folders.stateDir() / "fileprovider" / "domains.json";
    }

    std::unique_ptr<FileProviderSystem> system_;
    std::mutex linesMutex_;
    std::vector<std::pair<runtime::DiagnosticLevel, std::string>> lines_;
};

}  // namespace quarn::platform
