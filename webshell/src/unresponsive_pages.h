#pragma once

// One rule on every platform for a page whose process stops answering: the engine's report
// starts a wait; a page that answers again within it goes on; one that does not is ended, as a
// crash would end it, and the application recovers it as it recovers from a crash. A backend
// only reports (kPageUnresponsive, kPageResponsive) and ends (Backend::end_page_process).

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "webshell/event_loop.h"
#include "webshell/window.h"

namespace webshell {

class App;

// How long a page reported as not answering is given: a page's own long task may still finish,
// a loop that never ends holds the window (and Refresh) for good.
inline constexpr std::chrono::milliseconds kUnresponsiveGrace{5000};
// The reason the application hears for a page the rule ended, whatever the engine says.
inline constexpr std::string_view kStoppedResponding = "the page process stopped responding";

class UnresponsivePages {
 public:
  // Sees each window event before anybody else. Returns false for the reports that are the
  // rule's alone; a page ended by the rule is reported on with the rule's reason.
  bool on_window_event(App& app, const std::string& label, WindowEvent& event);

 private:
  void end(App& app, const std::string& label);

  std::map<std::string, EventSource, std::less<>> waiting_;
  // Ended by the rule, and not yet reported as ended.
  std::set<std::string, std::less<>> ended_;
};

}  // namespace webshell
