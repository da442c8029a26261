/*
 * Handles the dialog commands a page sends. invoke runs dialog.message at once and returns nullopt
 * for any other command, so another handler can take it. invoke_later takes dialog.open and
 * dialog.save; it returns false for other commands and otherwise answers exactly once through the
 * reply callback. Both check the arguments against a fixed spec before reading them, then describe
 * the dialog to the backend along with the calling window's label. For file dialogs the backend
 * calls back later, and that callback turns the chosen paths into null, a single string or an
 * array.
 */
#include "webshell/dialog_plugin.h"

#include <array>

#include <fmt/format.h>

#include "webshell/app.h"
#include "webshell/arguments.h"

namespace webshell {

namespace {

using nlohmann::json;

constexpr auto kUnknownKind = "dialog kind {} is not one of info, warning, error";

constexpr std::array kMessageArguments = {
    ArgumentSpec{"message", ArgumentKind::kText},
    ArgumentSpec{"title", ArgumentKind::kOptionalText},
    ArgumentSpec{"kind", ArgumentKind::kOptionalText},
};
constexpr std::array kFileArguments = {
    ArgumentSpec{"title", ArgumentKind::kOptionalText},
    ArgumentSpec{"defaultPath", ArgumentKind::kOptionalText},
    ArgumentSpec{"multiple", ArgumentKind::kOptionalBool},
    ArgumentSpec{"directory", ArgumentKind::kOptionalBool},
};

// A missing kind means info, so leaving it out and passing "info" give the same dialog; any other
// word, such as "question", fails with kUnknownKind.
Result<MessageDialog::Kind> message_kind(const std::optional<std::string>& kind) {
  if (!kind || *kind == "info") {
    return MessageDialog::Kind::kInfo;
  }
  if (*kind == "warning") {
    return MessageDialog::Kind::kWarning;
  }
  if (*kind == "error") {
    return MessageDialog::Kind::kError;
  }
  return fail(fmt::format(kUnknownKind, *kind));
}

}  // namespace

CommandResult DialogPlugin::invoke(App& app, const Invocation& call) {
  if (call.command != "dialog.message") {
    return std::nullopt;
  }
  if (auto checked = check_arguments(call, kMessageArguments); !checked) {
    return std::unexpected(checked.error());
  }
  auto kind = message_kind(optional_text_argument(call.arguments, "kind"));
  if (!kind) {
    return std::unexpected(kind.error());
  }
  // When the page gives no title, the dialog is titled with the application identity's name.
  MessageDialog dialog{
      .title =
          optional_text_argument(call.arguments, "title").value_or(app.context().identity.name),
      .message = text_argument(call.arguments, "message"),
      .kind = *kind,
  };
  if (auto shown = app.backend().show_message_dialog(call.window_label, dialog); !shown) {
    return std::unexpected(shown.error());
  }
  // Success answers the page with null.
  return json();
}

// Returns true whenever the command is one of the two file commands, even when the argument check
// fails, because the reply has already been given by then.
bool DialogPlugin::invoke_later(App& app, const Invocation& call, const InvokeReply& reply) {
  bool open = call.command == "dialog.open";
  if (!open && call.command != "dialog.save") {
    return false;
  }
  if (auto checked = check_arguments(call, kFileArguments); !checked) {
    reply(std::unexpected(checked.error()));
    return true;
  }
  // Multiple selection and directory picking only ever apply to open; for save both are false
  // whatever the page passed. A missing title becomes empty text.
  FileDialog dialog{
      .mode = open ? FileDialog::Mode::kOpen : FileDialog::Mode::kSave,
      .title = optional_text_argument(call.arguments, "title").value_or(""),
      .multiple = open && bool_argument(call.arguments, "multiple", false),
      .directory = open && bool_argument(call.arguments, "directory", false),
  };
  if (auto path = optional_text_argument(call.arguments, "defaultPath")) {
    dialog.default_path = *path;
  }
  // Captured by value, so the callback decides the shape of the answer from this flag alone,
  // whenever the backend calls it.
  bool multiple = dialog.multiple;
  app.backend().show_file_dialog(
      call.window_label, dialog,
      [reply, multiple](Result<std::vector<std::filesystem::path>> chosen) {
        if (!chosen) {
          reply(std::unexpected(chosen.error()));
          return;
        }
        // Cancelling is an answer, not an error: null.
        if (chosen->empty()) {
          reply(json());
          return;
        }
        // With multiple off, only the first path is answered, even if the backend returns more
        // than one.
        if (!multiple) {
          reply(json(chosen->front().string()));
          return;
        }
        // Two chosen files answer as an array of their two path strings, in the order the backend
        // gave them.
        json paths = json::array();
        for (const auto& path : *chosen) {
          paths.push_back(path.string());
        }
        reply(paths);
      });
  return true;
}

}  // namespace webshell
