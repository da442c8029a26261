#include "unresponsive_pages.h"

#include "webshell/app.h"

namespace webshell {

bool UnresponsivePages::on_window_event(App& app, const std::string& label, WindowEvent& event) {
  using Kind = WindowEvent::Kind;
  switch (event.kind) {
    case Kind::kPageUnresponsive:
      // Told again while the page stays so: the wait runs from the first report.
      if (!waiting_.contains(label)) {
        waiting_.emplace(label,
                         app.after(kUnresponsiveGrace, [this, &app, label] { end(app, label); }));
      }
      return false;
    case Kind::kPageResponsive:
      // Not the end's mark: an engine may say so of the process it has just ended.
      waiting_.erase(label);
      return false;
    case Kind::kPageProcessEnded:
      waiting_.erase(label);
      if (ended_.erase(label) > 0) {
        event.detail = kStoppedResponding;
      }
      return true;
    case Kind::kPageCommitted:
    case Kind::kDestroyed:
      waiting_.erase(label);
      ended_.erase(label);
      return true;
    default:
      return true;
  }
}

void UnresponsivePages::end(App& app, const std::string& label) {
  // The fired timer's source stays alive until its callback has returned.
  auto fired = waiting_.extract(label);
  // Windows still waiting share the process on an engine that ends it for all of them: they
  // are told the same reason if they end with it.
  ended_.insert(label);
  for (const auto& [other, wait] : waiting_) {
    ended_.insert(other);
  }
  if (!app.backend().end_page_process(label)) {
    ended_.erase(label);
  }
}

}  // namespace webshell
