// At most one journal line per key (a peer, an origin) per interval, so that a flood of the
// same refusal never floods the journal, with a bounded memory of the keys seen.
//
// Threading: not thread-safe; callers that share one hold their own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace corvent {

class JournalThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  JournalThrottle(Clock::duration interval, std::size_t max_keys)
      : interval_(interval), max_keys_(max_keys) {}

  // Whether a line about `key` is due now; if so, the line counts as written at `now`. A flood
  // from more keys than max_keys may repeat a line, but never grows the memory.
  bool Due(const std::string& key, Clock::time_point now) {
    const auto it = last_.find(key);
    if (it != last_.end() && now - it->second < interval_) return false;
    if (it == last_.end() && last_.size() >= max_keys_) {
      std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
      if (last_.size() >= max_keys_) last_.clear();
    }
    last_[key] = now;
    return true;
  }

 private:
  const Clock::duration interval_;
  const std::size_t max_keys_;
  std::map<std::string, Clock::time_point> last_;
};

}  // namespace corvent
