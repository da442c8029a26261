#include "shell_page_scripts.h"

#include <random>
#include <string>

#include "fake_webview2.h"
#include "webview2_view.h"

namespace korvane_test {

void model_shell_page_scripts() {
  runtime().prompt_scripts[std::string(webshell::win32::webview2_prompt_script())] =
      [](PagePrompt& call) {
        static std::random_device entropy;
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string token;
        for (int i = 0; i < 16; ++i) {
          unsigned byte = entropy() & 0xff;
          token += kDigits[byte >> 4];
          token += kDigits[byte & 0xf];
        }
        call.posted.push_back(R"({"prompt":")" + token + R"("})");
        call.message = token + call.message;
      };
}

}  // namespace korvane_test
