// The engine this build links: the in-memory page, until WebView2 takes its place.

#include "web_view_memory_win32.h"

namespace webshell::win32 {

std::unique_ptr<WebEngine> make_web_engine(const Context& context) {
  return std::make_unique<MemoryWebEngine>(context.developer_tools);
}

}  // namespace webshell::win32
