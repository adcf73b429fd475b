#include "common/monitors/memory_pressure_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(ParseMemoryPressureTest, ReadsSomeAvg10) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"some avg10=1.50 avg60=0.80 avg300=0.10 total=12345\nfull avg10=0.20 avg60=0.10 avg300=0.00 "
         "total=99\n",
         1.5},
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 0.0},
        {"full avg10=3.00 avg60=0.00 avg300=0.00 total=0\nsome avg10=12.34 avg60=0.00 avg300=0.00 total=0",
         12.34},
        {"some avg60=7.00 avg10=55.25 total=1\n", 55.25},
        {"full avg10=3.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
        {"some avg60=7.00 avg300=1.00 total=1\n", std::nullopt},
        {"some avg10= avg60=1.00\n", std::nullopt},
        {"some avg10=abc avg60=1.00\n", std::nullopt},
        {"some avg10=1.5x avg60=1.00\n", std::nullopt},
        {"some avg10=-1.00 avg60=1.00\n", std::nullopt},
        {"some myavg10=4.00 avg100=5.00\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseMemoryPressureSomeAvg10(c.text), c.expected) << c.text;
    }
}

class MemoryPressureMonitorTest : public quarn::testing::EnvironmentTest {
  protected:
    void SetUp() override { QuarnLog::initialize(QuarnProcessType::mainApp, QuarnLog::Level::debug, false); }
    void TearDown() override {
        monitor_.stop();
        QuarnLog::shutdown();
    }

    void writePressure(double avg10) {
        std::ofstream(file_, std::ios::trunc) << "some avg10=" << avg10 << " avg60=0.00 avg300=0.00 total=1\n"
                                              << "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    }

    // The monitor's lines, without timestamps.
    std::vector<std::string> pressureLines() const {
        QuarnLog::flush();
        std::vector<std::string> lines;
        std::ifstream in(environment_.folders.stateDir() / "orvex-quarn.log");
        for (std::string line; std::getline(in, line);) {
            if (const auto at = line.find("Memory pressure"); at != std::string::npos) {
                lines.push_back(line.substr(line.find('[')));
            }
        }
        return lines;
    }

    fs::path file_ = xdg_.root() / "pressure";
    MemoryPressureMonitor monitor_{MemoryPressureMonitor::Options{file_, 30s, 10.0}};
};

TEST_F(MemoryPressureMonitorTest, LogsOnceWhenPressureBecomesHighAndOnceWhenItDrops) {
    writePressure(1.0);
    monitor_.start(environment_);
    EXPECT_FALSE(monitor_.isHigh());

    writePressure(10.0);
    clock_.advance(29s);
    EXPECT_FALSE(monitor_.isHigh()) << "sampled before the interval";
    clock_.advance(1s);
    EXPECT_TRUE(monitor_.isHigh());

    writePressure(25.5);
    clock_.advance(60s);
    EXPECT_TRUE(monitor_.isHigh());

    writePressure(9.99);
    clock_.advance(30s);
    EXPECT_FALSE(monitor_.isHigh());

    EXPECT_THAT(pressureLines(),
                ElementsAre("[warn] [mainApp] Memory pressure high: some avg10=10.0 (threshold 10.0)",
                            "[info] [mainApp] Memory pressure back to normal: some avg10=9.99"));
}

TEST_F(MemoryPressureMonitorTest, HighPressureAtStartIsReportedAtOnce) {
    writePressure(40.0);
    monitor_.start(environment_);

    EXPECT_TRUE(monitor_.isHigh());
    EXPECT_THAT(pressureLines(), ElementsAre(HasSubstr("Memory pressure high: some avg10=40.0")));
}

TEST_F(MemoryPressureMonitorTest, WithoutPressureInformationLogsOnceAndSchedulesNothing) {
    monitor_.start(environment_);
    monitor_.start(environment_);

    EXPECT_FALSE(monitor_.isStarted());
    EXPECT_EQ(clock_.timers().pendingCount(), 0u);
    writePressure(50.0);
    clock_.advance(120s);
    EXPECT_FALSE(monitor_.isHigh());
    EXPECT_THAT(pressureLines(), ElementsAre("[info] [mainApp] Memory pressure information unavailable (" +
                                             file_.string() + "): not monitoring"));
}

TEST_F(MemoryPressureMonitorTest, AnUnreadableSampleIsLoggedOnceAndSamplingGoesOn) {
    writePressure(1.0);
    monitor_.start(environment_);

    std::ofstream(file_, std::ios::trunc) << "garbage\n";
    clock_.advance(90s);
    writePressure(20.0);
    clock_.advance(30s);

    EXPECT_TRUE(monitor_.isHigh());
    EXPECT_THAT(pressureLines(),
                ElementsAre(HasSubstr("[warn] [mainApp] Memory pressure information unreadable"),
                            HasSubstr("[warn] [mainApp] Memory pressure high")));
}

TEST_F(MemoryPressureMonitorTest, StopEndsSampling) {
    writePressure(1.0);
    monitor_.start(environment_);
    monitor_.stop();

    writePressure(50.0);
    clock_.advance(120s);

    EXPECT_FALSE(monitor_.isHigh());
    EXPECT_THAT(pressureLines(), IsEmpty());
}

}  // namespace
}  // namespace quarn::common
