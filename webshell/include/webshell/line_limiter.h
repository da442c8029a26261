#pragma once

// Lines on standard error that a page can cause (refused hand-offs, dropped addresses) go out a
// few at a time: the first ones from each source (a window) in an interval are written, the
// rest are only counted, and the count is said in one line once the interval is over. A page
// that floods refusals cannot flood the operator's log, and still shows up in it.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webshell {

class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // lines: how many lines a source may write in one interval.
  LineLimiter(std::size_t lines, Clock::duration interval) : lines_(lines), interval_(interval) {}

  struct Turn {
    bool write = false;  // the line goes out now
    // For the first line held back in an interval: when that interval is over, so that the
    // caller says the count then (take_held).
    std::optional<Clock::time_point> summary_due;
  };
  // An interval starts with a source's first line, and again with its first line after one.
  Turn admit(const std::string& source, Clock::time_point now);

  // The lines held back from the source since its count was last taken.
  std::size_t take_held(const std::string& source);
  // Every source with lines held back, with their counts; forgets them (at exit).
  std::vector<std::pair<std::string, std::size_t>> take_all_held();

  std::size_t lines() const { return lines_; }
  Clock::duration interval() const { return interval_; }

 private:
  struct Source {
    Clock::time_point start;
    std::size_t written = 0;
    std::size_t held = 0;
  };
  std::size_t lines_;
  Clock::duration interval_;
  std::map<std::string, Source, std::less<>> sources_;
};

}  // namespace webshell
