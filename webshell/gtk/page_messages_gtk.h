#pragma once

// The messages between the views and the layer's extension inside each page process
// (web_process/page_extension_gtk.cpp). Both sides are built from this tree together, so the
// names and parameter types are fixed here once. Pages cannot send these: only the extension's
// native code can.

namespace webshell::gtk::page_messages {

// The view's side to every page process, and each process's start-up data: whether loads of
// a top page are checked, and the origins they may come from.
inline constexpr char kShownOrigins[] = "webshell.shown-origins";
inline constexpr char kShownOriginsType[] = "(bas)";

// A page process to its view: a frame is about to ask for a permission or about its state.
// The Permissions API name of what it asks and the frame's own origin ("null" when opaque).
inline constexpr char kPermissionAsked[] = "webshell.permission-asked";
inline constexpr char kPermissionAskedType[] = "(ss)";

// A page process to its view: a load of the top page was stopped before it was sent.
inline constexpr char kLoadStopped[] = "webshell.load-stopped";
inline constexpr char kLoadStoppedType[] = "(s)";

// The folder beside the executable that the extension is loaded from.
inline constexpr char kExtensionFolder[] = "web-extensions";

}  // namespace webshell::gtk::page_messages
