#pragma once

// Precompiled for the test support library and every test program that reuses it: GoogleMock, GoogleTest,
// Asio and JSON are parsed once instead of in each test source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"
