/*
 * Writes each final outcome as it is handed in and keeps those whose write failed in a list that
 * retry works through. The mutex guards that list alone: the writes and the told callbacks run
 * without it, so a slow disk does not hold up threads that hand in outcomes or ask for counts.
 * Nothing here runs on a timer; a caller learns from nextRetry when to call retry.
 */
#include "app/queue/outcome_queue.h"

#include <algorithm>

#include "store/task_change.h"

namespace bramble::app {

OutcomeDelivery OutcomeQueue::record(FinalOutcome outcome) {
  PendingOutcome pending{std::move(outcome), platform_.monotonicNow(), std::chrono::seconds(1), {}};
  if (const std::optional<OutcomeDelivery> settled = attempt(pending)) return *settled;
  const std::lock_guard hold(mutex_);
  pending_.push_back(std::move(pending));
  return OutcomeDelivery::deferred;
}

std::optional<OutcomeDelivery> OutcomeQueue::attempt(PendingOutcome& pending) {
  auto changed = changeTask(platform_, pending.outcome.path, pending.outcome.change);
  // A file that is there but cannot be read is tried again, as a failed
  // write is; any other record that is gone, damaged or no longer this
  // worker's is not for this outcome.
  if (changed && changed->kind == TaskChangeResult::Kind::unreadable) changed = std::unexpected(*changed->error);
  if (changed) {
    const OutcomeDelivery settled =
        changed->kind == TaskChangeResult::Kind::written ? OutcomeDelivery::recorded : OutcomeDelivery::declined;
    if (pending.outcome.told) pending.outcome.told(settled, "");
    return settled;
  }
  // Said once per error, not at every retry.
  if (changed.error().description != pending.lastError && pending.outcome.told) {
    pending.outcome.told(OutcomeDelivery::deferred, changed.error().description);
  }
  pending.lastError = changed.error().description;
  pending.due = platform_.monotonicNow() + pending.pause;
  // Doubled after the due time is set, so the retries follow failures by 1, 2, 4, 8, 16 and 32
  // seconds, then by 60 as 64 is capped.
  pending.pause = std::min<std::chrono::seconds>(pending.pause * 2, std::chrono::minutes(1));
  return std::nullopt;
}

void OutcomeQueue::retry(bool all) {
  std::vector<PendingOutcome> due;
  {
    const std::lock_guard hold(mutex_);
    const auto now = platform_.monotonicNow();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (all || it->due <= now) {
        // Moved out of the list under the mutex, so two calls at once cannot both write the same
        // outcome; until it is put back, pending and nextRetry do not see it.
        due.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (PendingOutcome& pending : due) {
    if (attempt(pending)) continue;
    const std::lock_guard hold(mutex_);
    pending_.push_back(std::move(pending));
  }
}

std::size_t OutcomeQueue::pending() const {
  const std::lock_guard hold(mutex_);
  return pending_.size();
}

std::optional<MonotonicInstant> OutcomeQueue::nextRetry() const {
  const std::lock_guard hold(mutex_);
  std::optional<MonotonicInstant> next;
  // Outcomes that fail again go to the back with a longer pause, so the list is not in due order
  // and is searched whole.
  for (const PendingOutcome& pending : pending_) {
    if (!next || pending.due < *next) next = pending.due;
  }
  return next;
}

}  // namespace bramble::app
