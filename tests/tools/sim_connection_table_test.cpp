/*
 * Admits connections to a SimConnectionTable, moves them between activities and checks who is told
 * to close and how the peak is counted. The fixture's add() ties a slot to an entry of told_ by
 * index, which the slot's close callback sets. A connection counts as held until its slot is
 * destroyed, even after it was told to close.
 */
#include "sim_connection_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quarn::tools {
namespace {

using Activity = SimConnectionActivity;

// Slots of a table, each with whether it was told to close.
class SimConnectionTableTest : public ::testing::Test {
  protected:
    std::size_t add(Activity activity) {
        const auto index = slots_.size();
        told_.push_back(false);
        // The callback captures the index, not a reference to the entry, because told_ may move
        // its storage as it grows.
        slots_.push_back(table_.admit([this, index] { told_[index] = true; }));
        EXPECT_TRUE(slots_.back());
        EXPECT_TRUE(slots_.back()->enter(activity));
        return index;
    }

    SimConnectionTable table_{16};
    // Declared after table_ so that the slots are destroyed first and can still leave a living
    // table.
    std::vector<std::unique_ptr<SimConnectionTable::Slot>> slots_;
    std::vector<bool> told_;
};

TEST_F(SimConnectionTableTest, OnlyConnectionsKeptWaitingForTheirNextRequestAreClosedAsIdle) {
    struct Case {
        Activity activity;
        bool closed;
    };
    // Two connections wait, among four that do not, so closeWaiting must report 2 and pick them by
    // activity rather than by position.
    const std::vector<Case> cases{
        {Activity::starting, false}, {Activity::waiting, true},       {Activity::reading, false},
        {Activity::serving, false},  {Activity::eventChannel, false}, {Activity::waiting, true},
    };
    for (const auto& c : cases) {
        add(c.activity);
    }
    EXPECT_EQ(table_.closeWaiting(), 2u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(told_[i], cases[i].closed);
        EXPECT_EQ(slots_[i]->enter(Activity::reading), !cases[i].closed)
            << "a connection told to close stops serving";
    }
    EXPECT_EQ(table_.closeWaiting(), 0u) << "each is told once";
    EXPECT_EQ(table_.size(), cases.size()) << "held until they leave";
}

TEST_F(SimConnectionTableTest, ThePeakCountsHeldConnectionsButEventChannelsFromTheirUpgradeOn) {
    const auto channel = add(Activity::starting);
    add(Activity::serving);
    EXPECT_EQ(table_.peakRequestConnections(), 2u);
    // The upgrade takes the channel out of the count: one of the two held connections is left,
    // which shows only after resetPeak has dropped the old peak of 2.
    EXPECT_TRUE(slots_[channel]->enter(Activity::eventChannel));
    EXPECT_EQ(table_.peakRequestConnections(), 2u) << "the peak is kept";
    table_.resetPeak();
    EXPECT_EQ(table_.peakRequestConnections(), 1u);
    // Had this brought the channel back into the count, the next add would make the peak 3 instead
    // of 2.
    EXPECT_TRUE(slots_[channel]->enter(Activity::waiting));
    add(Activity::waiting);
    EXPECT_EQ(table_.peakRequestConnections(), 2u) << "an event channel stays one";

    slots_.clear();
    EXPECT_EQ(table_.size(), 0u);
    table_.resetPeak();
    EXPECT_EQ(table_.peakRequestConnections(), 0u);
    add(Activity::serving);
    EXPECT_EQ(table_.peakRequestConnections(), 1u);
    // Counts admissions over the table's life: two at first, one more, and one after the slots
    // were cleared.
    EXPECT_EQ(table_.admitted(), 4u);
}

}  // namespace
}  // namespace quarn::tools
