#pragma once

// The messages between the views and the layer's extension inside each page process
// (web_process/page_extension_gtk.cpp). Both sides are built from this tree together, so the
// names and parameter types are fixed here once. Pages cannot send these: only the extension's
// native code can.

namespace webshell::gtk::page_messages {

// The view's side to every page process, and each process's start-up data: whether loads of
// a top page are checked, the origins they may come from, and the origins whose notifications
// pages read as granted (the engine's list, while a notification service can be reached).
inline constexpr char kShownOrigins[] = "webshell.shown-origins";
inline constexpr char kShownOriginsType[] = "(basas)";

// A view to its page process before the view loads anything, only so that the process starts.
// Nothing answers it.
inline constexpr char kStartPage[] = "webshell.start-page";

// A page process to its view: a frame is about to ask for a permission or about its state.
// The Permissions API name of what it asks and the frame's own origin ("null" when opaque).
inline constexpr char kPermissionAsked[] = "webshell.permission-asked";
inline constexpr char kPermissionAskedType[] = "(ss)";

// A view to its page process, just before it answers a page's question about a permission:
// the name asked about and the answer ("granted" or "denied"), which the page then reads as
// given. (The engine itself would show a refusal as "prompt".)
inline constexpr char kPermissionState[] = "webshell.permission-state";
inline constexpr char kPermissionStateType[] = "(ss)";

// A page process to its view: a frame is about to call the engine's prompt(). The frame's own
// origin ("null" when opaque) and a fresh random token that starts the message the engine is
// given, so the view knows which frame a dialog is for: a prompt that did not come this way
// carries no token the view was told of.
inline constexpr char kPromptAsked[] = "webshell.prompt-asked";
inline constexpr char kPromptAskedType[] = "(ss)";
// The length of that token: hexadecimal digits of 128 random bits.
inline constexpr unsigned kPromptTokenLength = 32;

// A page process to its view: a load of the top page was stopped before it was sent.
inline constexpr char kLoadStopped[] = "webshell.load-stopped";
inline constexpr char kLoadStoppedType[] = "(s)";

// A page process to its view: the engine dropped a frame's way to an address that only its own
// origin may show (file:, the built-in pages), and said so only on the page's console.
inline constexpr char kAddressDropped[] = "webshell.address-dropped";
inline constexpr char kAddressDroppedType[] = "(s)";
// A page process to its view: a frame's call to the shell through the page API. The frame's
// own origin ("null" when opaque), whether it is the top frame, the origins of the frames
// around it, innermost first (nothing where the engine cannot list them), and the call's JSON
// text as the page wrote it, cut one character past the bridge's limit. Each call is one
// message, answered by its own reply, kBridgeAnswer.
inline constexpr char kBridgeCall[] = "webshell.bridge-call";
inline constexpr char kBridgeCallType[] = "(sbmass)";
// The view's reply: whether the call succeeded, then its result as JSON text or the sentence
// the page's promise rejects with.
inline constexpr char kBridgeAnswer[] = "webshell.bridge-answer";
inline constexpr char kBridgeAnswerType[] = "(bs)";

// The folder beside the executable that the extension is loaded from.
inline constexpr char kExtensionFolder[] = "web-extensions";

}  // namespace webshell::gtk::page_messages
