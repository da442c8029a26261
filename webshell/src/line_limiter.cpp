#include "webshell/line_limiter.h"

namespace webshell {

LineLimiter::Turn LineLimiter::admit(const std::string& source, Clock::time_point now) {
  // Sources whose interval is over and that hold nothing are forgotten: windows come and go.
  std::erase_if(sources_, [&](const auto& entry) {
    return entry.second.held == 0 && now - entry.second.start >= interval_;
  });
  auto [it, added] = sources_.try_emplace(source, Source{.start = now});
  Source& state = it->second;
  if (now - state.start >= interval_) {
    // Its count is still to be said: a new interval starts, and the held lines stay counted.
    state.start = now;
    state.written = 0;
  }
  if (state.written < lines_) {
    ++state.written;
    return {.write = true};
  }
  if (state.held++ == 0) {
    return {.summary_due = state.start + interval_};
  }
  return {};
}

std::size_t LineLimiter::take_held(const std::string& source) {
  auto it = sources_.find(source);
  return it != sources_.end() ? std::exchange(it->second.held, 0) : 0;
}

std::vector<std::pair<std::string, std::size_t>> LineLimiter::take_all_held() {
  std::vector<std::pair<std::string, std::size_t>> held;
  for (auto& [source, state] : sources_) {
    if (state.held != 0) {
      held.emplace_back(source, std::exchange(state.held, 0));
    }
  }
  return held;
}

}  // namespace webshell
