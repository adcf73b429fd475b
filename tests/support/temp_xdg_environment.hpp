#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::testing {

// Points HOME and every XDG variable at a fresh temporary folder for its lifetime, so that nothing a test
// runs touches the real user's files; restores the variables and removes the folder when destroyed.
class TempXdgEnvironment {
  public:
    TempXdgEnvironment();
    ~TempXdgEnvironment();
    TempXdgEnvironment(const TempXdgEnvironment&) = delete;
    TempXdgEnvironment& operator=(const TempXdgEnvironment&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path configHome() const { return root_ / "config"; }
    std::filesystem::path stateHome() const { return root_ / "state"; }
    std::filesystem::path dataHome() const { return root_ / "data"; }
    std::filesystem::path runtimeDir() const { return root_ / "run"; }

    // Sets or (with nullopt) unsets one variable until the environment is destroyed.
    void set(const std::string& name, const std::optional<std::string>& value);

  private:
    void remember(const std::string& name);

    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A test whose environment is a TempXdgEnvironment.
class XdgTest : public ::testing::Test {
  protected:
    TempXdgEnvironment xdg_;
};

}  // namespace quarn::testing
