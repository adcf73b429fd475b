/*
 * Keeps query answers in two bounded maps that belong to one database state: observe() empties
 * both when the state moves, and failures() also tests the time window before it hands out a
 * stored answer.
 */
#include "common/sync/sync_log_answer_cache.hpp"

#include <utility>

namespace quarn::common {

void SyncLogAnswerCache::observe(SqliteDataState state) {
    // An empty state_ differs from every state, so the first call after clear() records the new
    // one.
    if (state_ != state) {
        clear();
        state_ = state;
    }
}

void SyncLogAnswerCache::clear() {
    state_.reset();
    counts_.clear();
    failures_.clear();
}

std::optional<int> SyncLogAnswerCache::count(const CountKey& key) const {
    if (const auto found = counts_.find(key); found != counts_.end()) {
        return found->second;
    }
    return std::nullopt;
}

void SyncLogAnswerCache::storeCount(CountKey key, int rows) {
    if (counts_.size() >= kMaxAnswers && !counts_.contains(key)) {
        counts_.clear();
    }
    counts_.insert_or_assign(std::move(key), rows);
}

const CachedFailures* SyncLogAnswerCache::failures(const FailuresKey& key, std::int64_t startedAfter,
                                                   std::int64_t now) const {
    const auto found = failures_.find(key);
    if (found == failures_.end()) {
        return nullptr;
    }
    const CachedFailures& answer = found->second;
    // Rows read for (100, 200] with nextStart 250 answer (120, 240], but not (120, 250], whose end
    // takes in the row starting at 250.
    const bool windowMovedOn = startedAfter >= answer.startedAfter && now >= answer.now;
    const bool nothingEntered = !answer.nextStart || now < *answer.nextStart;
    return windowMovedOn && nothingEntered ? &answer : nullptr;
}

const CachedFailures& SyncLogAnswerCache::storeFailures(FailuresKey key, CachedFailures answer) {
    if (failures_.size() >= kMaxAnswers && !failures_.contains(key)) {
        failures_.clear();
    }
    return failures_.insert_or_assign(std::move(key), std::move(answer)).first->second;
}

}  // namespace quarn::common
