#pragma once

// What the shell's document-created scripts do in a page, for the WebView2 double, which runs
// no JavaScript: each entry is keyed by the script's own text, so a page runs it only where the
// shell really added it, and only in documents the engine runs it in.
namespace korvane_test {

// The prompt() wrapper (webview2_prompt_script()): a fresh random token posted through the
// document's own channel as {"prompt":"<token>"}, then the engine's prompt() with the token at
// the head of the message. Registered with the runtime (reset_runtime() forgets it).
void model_shell_page_scripts();

}  // namespace korvane_test
