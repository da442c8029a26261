// Dialogs for pages, owned by the window. Every kind runs the system's own modal loop, so they
// are opened from the event loop after the page's call has returned, and the backend's sources
// keep running inside them (enter_modal).

#include <shobjidl.h>
#include <wrl/client.h>

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backend_win32.h"
#include "text_win32.h"
#include "webshell/process.h"

namespace webshell::win32 {

namespace {

using Microsoft::WRL::ComPtr;

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Found at run time: comctl32 exports it only in its version 6, which the manifest selects;
// without it the message box is the plain one rather than a program that will not start.
TaskDialogIndirectFn task_dialog() {
  // The lambda runs once, on the first call, and its result is cached, null included, so a missing
  // export is looked up only once. The module is not freed here, so the pointer it yields stays
  // usable for the rest of the run.
  static auto function = [] {
    HMODULE module = LoadLibraryW(L"comctl32.dll");
    return module != nullptr ? reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(
                                   GetProcAddress(module, "TaskDialogIndirect")))
                             : nullptr;
  }();
  return function;
}

// Each kind sets both the task dialog's icon and the message box's icon, so either path shows the
// same kind; any kind other than warning or error shows the information icon.
void show_message(HWND owner, const MessageDialog& dialog) {
  std::wstring title = to_wide(dialog.title);
  std::wstring message = to_wide(dialog.message);
  PCWSTR icon = TD_INFORMATION_ICON;
  UINT box_icon = MB_ICONINFORMATION;
  if (dialog.kind == MessageDialog::Kind::kWarning) {
    icon = TD_WARNING_ICON;
    box_icon = MB_ICONWARNING;
  } else if (dialog.kind == MessageDialog::Kind::kError) {
    icon = TD_ERROR_ICON;
    box_icon = MB_ICONERROR;
  }
  // The plain message box is used both when the function is missing and when TaskDialogIndirect
  // returns a failure, so the message is always shown one way or the other.
  if (auto function = task_dialog()) {
    TASKDIALOGCONFIG config{sizeof(config)};
    config.hwndParent = owner;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = icon;
    // An address in the message (where to get a missing runtime) is a link the operator can
    // follow, handed to the browser as any external address is.
    std::wstring linked = with_links(message);
    // Hyperlinks are turned on only when with_links changed the text, so a message without an
    // address is shown exactly as given.
    if (linked != message) {
      config.dwFlags |= TDF_ENABLE_HYPERLINKS;
      config.pszContent = linked.c_str();
      // A lambda with no captures converts to the plain function pointer pfCallback needs. For
      // TDN_HYPERLINK_CLICKED the LPARAM points at the clicked link's address text. The result of
      // opening it is dropped, and S_OK is returned for every notification.
      config.pfCallback = [](HWND, UINT notification, WPARAM, LPARAM address, LONG_PTR) {
        if (notification == TDN_HYPERLINK_CLICKED) {
          (void)open_externally(to_utf8(reinterpret_cast<const wchar_t*>(address)));
        }
        return S_OK;
      };
    }
    if (SUCCEEDED(function(&config, nullptr, nullptr, nullptr))) {
      return;
    }
  }
  MessageBoxW(owner, message.c_str(), title.c_str(), MB_OK | box_icon);
}

// Cancelling gives an empty list rather than a failure, so the caller tells "nothing chosen" from
// an error by whether the Result failed.
Result<std::vector<std::filesystem::path>> run_file_dialog(HWND owner, const FileDialog& dialog) {
  auto failed = [](std::string_view what, HRESULT result) {
    return fail(fmt::format("the file dialog could not {}: {}", what,
                            error_text(static_cast<unsigned long>(result))));
  };
  ComPtr<IFileDialog> chooser;
  HRESULT result = dialog.mode == FileDialog::Mode::kSave
                       ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_PPV_ARGS(chooser.GetAddressOf()))
                       : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_PPV_ARGS(chooser.GetAddressOf()));
  if (FAILED(result)) {
    return failed("be opened", result);
  }
  // The dialog's own default options are kept and only added to. FOS_FORCEFILESYSTEM makes sure
  // every result has a file system path, which the SIGDN_FILESYSPATH read below needs.
  // FOS_NOCHANGEDIR leaves the process's current directory as it was.
  FILEOPENDIALOGOPTIONS options = 0;
  chooser->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
  // The multiple and directory flags are honoured only when opening; a save dialog ignores them.
  if (dialog.mode == FileDialog::Mode::kOpen) {
    options |= FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST;
    if (dialog.multiple) {
      options |= FOS_ALLOWMULTISELECT;
    }
    if (dialog.directory) {
      options |= FOS_PICKFOLDERS;
    }
  } else {
    options |= FOS_OVERWRITEPROMPT;
  }
  chooser->SetOptions(options);
  if (!dialog.title.empty()) {
    chooser->SetTitle(to_wide(dialog.title).c_str());
  }
  // For example, "C:\docs\report.txt", which is not a directory, fills in "report.txt" and opens
  // in "C:\docs". A path that does not exist also counts as a file here, because is_directory
  // reports false with the error set. A bare name has an empty parent, so no folder is set.
  if (dialog.default_path) {
    // A folder opens there; a file's folder opens with its name filled in.
    std::error_code error;
    std::filesystem::path folder = *dialog.default_path;
    if (!std::filesystem::is_directory(folder, error)) {
      chooser->SetFileName(folder.filename().wstring().c_str());
      folder = folder.parent_path();
    }
    ComPtr<IShellItem> place;
    if (!folder.empty() &&
        SUCCEEDED(SHCreateItemFromParsingName(folder.wstring().c_str(), nullptr,
                                              IID_PPV_ARGS(place.GetAddressOf())))) {
      chooser->SetFolder(place.Get());
    }
  }
  result = chooser->Show(owner);
  if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    return std::vector<std::filesystem::path>{};
  }
  if (FAILED(result)) {
    return failed("be shown", result);
  }
  std::vector<std::filesystem::path> chosen;
  // An item whose file system path cannot be read is skipped without notice, so the list may be
  // shorter than the selection.
  auto add = [&](IShellItem* item) {
    PWSTR path = nullptr;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
      chosen.emplace_back(path);
      CoTaskMemFree(path);
    }
  };
  // GetResults covers single and multiple selection alike. A save dialog, or an open dialog whose
  // GetResults fails, falls back to GetResult's single item.
  ComPtr<IFileOpenDialog> opener;
  if (dialog.mode == FileDialog::Mode::kOpen && SUCCEEDED(chooser.As(&opener))) {
    ComPtr<IShellItemArray> items;
    if (SUCCEEDED(opener->GetResults(items.GetAddressOf()))) {
      DWORD count = 0;
      items->GetCount(&count);
      for (DWORD i = 0; i < count; ++i) {
        ComPtr<IShellItem> item;
        if (SUCCEEDED(items->GetItemAt(i, item.GetAddressOf()))) {
          add(item.Get());
        }
      }
      return chosen;
    }
  }
  ComPtr<IShellItem> item;
  if (SUCCEEDED(chooser->GetResult(item.GetAddressOf()))) {
    add(item.Get());
  }
  return chosen;
}

// A dialog template made in memory (DLGTEMPLATE and its items, in dialog units), so the box
// needs no resource of the program's.
class DialogTemplate {
 public:
  // These are the predefined window class ordinals, written after the 0xFFFF marker in each item.
  enum Control : WORD { kButton = 0x80, kEdit = 0x81, kStatic = 0x82 };

  // This writes the DLGTEMPLATE header in order: style, extended style, item count (its index kept
  // in count_ so add can raise it), x, y, width, height, menu, class and title. DS_SETFONT then
  // requires the point size and the face name. The position is 0,0 because fit_question moves the
  // box later.
  DialogTemplate(DWORD style, short width, short height, std::wstring_view font, WORD points) {
    add_dword(style | DS_SETFONT);
    add_dword(0);
    count_ = words_.size();
    words_.push_back(0);
    for (short value : {short{0}, short{0}, width, height}) {
      words_.push_back(static_cast<WORD>(value));
    }
    words_.push_back(0);  // no menu
    words_.push_back(0);  // the system's dialog class
    add_text(L"");        // the title is set when the box opens
    words_.push_back(points);
    add_text(font);
  }
  void add(Control control,
           WORD id,
           DWORD style,
           std::array<short, 4> bounds,
           std::wstring_view text = {}) {
    // Alignment is counted in words from the start of words_. An even count puts the item on a
    // DWORD boundary, provided the vector's storage itself is DWORD aligned.
    if (words_.size() % 2 != 0) {
      words_.push_back(0);  // each item starts on a DWORD
    }
    add_dword(style | WS_CHILD | WS_VISIBLE);
    add_dword(0);
    for (short value : bounds) {
      words_.push_back(static_cast<WORD>(value));
    }
    words_.push_back(id);
    // 0xFFFF says the next word is a class ordinal, not a class name string.
    words_.push_back(0xFFFF);
    words_.push_back(control);
    add_text(text);
    words_.push_back(0);  // no creation data
    // This raises the header's item count, which starts at zero in the constructor.
    ++words_[count_];
  }
  // The pointer is valid only while this object lives and no further add is made, since an add may
  // reallocate words_.
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void add_dword(DWORD value) {
    words_.push_back(LOWORD(value));
    words_.push_back(HIWORD(value));
  }
  void add_text(std::wstring_view text) {
    words_.insert(words_.end(), text.begin(), text.end());
    words_.push_back(0);
  }
  std::vector<WORD> words_;
  std::size_t count_ = 0;
};

constexpr WORD kQuestionText = 100;
constexpr WORD kAnswerField = 101;

// One open prompt() box: what it shows, and what the operator answered.
struct Question {
  // The window is looked up again by label, not kept as a pointer, so the box still finds it, or
  // learns that it is gone, at any time while it is open.
  Win32Backend* backend = nullptr;
  std::string label;  // the window it stands over
  std::wstring title;
  std::wstring message;
  std::wstring given;
  // Stays empty until OK is pressed, so an empty answer typed by the operator is told apart from
  // no answer.
  std::optional<std::wstring> answer;
};

// Moves a control down by dy pixels.
void shift(HWND box, int id, int dy) {
  // GetWindowRect gives screen coordinates, while SetWindowPos places a child in its parent's
  // client coordinates, hence the mapping.
  HWND control = GetDlgItem(box, id);
  RECT bounds{};
  GetWindowRect(control, &bounds);
  MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&bounds), 2);
  SetWindowPos(control, nullptr, bounds.left, bounds.top + dy, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The message's lines get the height they need (up to half the screen), and the box is centred
// over its window.
void fit_question(HWND box) {
  // For example, a text area 40 pixels tall whose message needs 88 gives dy 48. The text grows by
  // 48, the field and both buttons move down 48, and the box becomes 48 taller. A message that
  // fits gives dy 0, and nothing is resized.
  HWND text = GetDlgItem(box, kQuestionText);
  RECT shown{};
  GetWindowRect(text, &shown);
  int length = GetWindowTextLengthW(text);
  std::wstring message(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(text, message.data(), length + 1);
  HDC dc = GetDC(text);
  HGDIOBJ font = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0)));
  RECT needed{0, 0, shown.right - shown.left, 0};
  DrawTextW(dc, message.c_str(), length, &needed,
            DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, font);
  ReleaseDC(text, dc);
  int most = GetSystemMetrics(SM_CYSCREEN) / 2;
  int dy = std::clamp<int>(needed.bottom - (shown.bottom - shown.top), 0, most);
  if (dy > 0) {
    SetWindowPos(text, nullptr, 0, 0, shown.right - shown.left, shown.bottom - shown.top + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    for (int id : {int{kAnswerField}, IDOK, IDCANCEL}) {
      shift(box, id, dy);
    }
  }
  RECT outer{};
  GetWindowRect(box, &outer);
  RECT over{};
  HWND owner = GetWindow(box, GW_OWNER);
  // A box with no owner, or whose owner's bounds cannot be read, is centred on the work area.
  if (owner == nullptr || !GetWindowRect(owner, &over)) {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &over, 0);
  }
  int width = outer.right - outer.left;
  int height = outer.bottom - outer.top + dy;
  SetWindowPos(box, nullptr, over.left + ((over.right - over.left) - width) / 2,
               over.top + ((over.bottom - over.top) - height) / 2, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK question_procedure(HWND box, UINT message, WPARAM w, LPARAM l) {
  // Messages that come before WM_INITDIALOG find DWLP_USER still zero, which is why the later
  // cases check question for null.
  auto* question = reinterpret_cast<Question*>(GetWindowLongPtrW(box, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      question = reinterpret_cast<Question*>(l);
      SetWindowLongPtrW(box, DWLP_USER, l);
      SetWindowTextW(box, question->title.c_str());
      SetDlgItemTextW(box, kQuestionText, question->message.c_str());
      SetDlgItemTextW(box, kAnswerField, question->given.c_str());
      fit_question(box);
      // The box is registered with its window so that cancel_questions can reach it. WM_DESTROY
      // removes it again.
      if (NativeWindow* native = question->backend->native_window(question->label)) {
        native->questions.push_back(box);
      }
      HWND field = GetDlgItem(box, kAnswerField);
      SendMessageW(field, EM_SETSEL, 0, -1);
      SetFocus(field);
      return FALSE;  // the focus is set
    }
    case WM_COMMAND:
      // The buffer has room for the terminating NUL that GetWindowTextW writes, and it is then
      // trimmed back to the text's length.
      if (question != nullptr && LOWORD(w) == IDOK) {
        HWND field = GetDlgItem(box, kAnswerField);
        int length = GetWindowTextLengthW(field);
        std::wstring typed(static_cast<std::size_t>(length) + 1, L'\0');
        GetWindowTextW(field, typed.data(), length + 1);
        typed.resize(static_cast<std::size_t>(length));
        question->answer = std::move(typed);
        EndDialog(box, IDOK);
        return TRUE;
      }
      // Escape, the close button and the message posted by cancel_questions all arrive here as
      // IDCANCEL.
      if (LOWORD(w) == IDCANCEL) {
        EndDialog(box, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    case WM_DESTROY:
      if (question != nullptr) {
        if (NativeWindow* native = question->backend->native_window(question->label)) {
          std::erase(native->questions, box);
        }
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

// Blocks in the system's modal loop until the box ends. It returns nothing when the window is
// missing or already destroyed, when the operator cancels, or when the box ends in any way but OK.
std::optional<std::string> Win32Backend::ask_text(std::string_view label,
                                                  const std::string& message,
                                                  const std::string& given) {
  NativeWindow* native = native_window(label);
  if (native == nullptr || !IsWindow(native->hwnd)) {
    return std::nullopt;
  }
  Question question{
      .backend = this,
      .label = std::string(label),
      .title = to_wide(context_->identity.name),
      .message = to_wide(message),
      .given = to_wide(given),
  };
  // In dialog units: the message above a one-line field, OK and Cancel below it.
  DialogTemplate layout(DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 240, 78,
                        L"MS Shell Dlg", 8);
  layout.add(DialogTemplate::kStatic, kQuestionText, SS_LEFT | SS_NOPREFIX, {7, 7, 226, 24});
  layout.add(DialogTemplate::kEdit, kAnswerField, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP,
             {7, 36, 226, 14});
  layout.add(DialogTemplate::kButton, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, {129, 57, 50, 14},
             L"OK");
  layout.add(DialogTemplate::kButton, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, {183, 57, 50, 14},
             L"Cancel");
  // The call returns only after EndDialog, so question, which lives on the stack, outlives the box
  // that points at it. DialogBoxIndirectParamW returns -1 when the box cannot be created, and that
  // too is no answer.
  INT_PTR chosen = DialogBoxIndirectParamW(instance_, layout.get(), native->hwnd,
                                           question_procedure, reinterpret_cast<LPARAM>(&question));
  // Ended any other way (its window destroyed under it), it is not an answer.
  if (chosen != IDOK || !question.answer) {
    return std::nullopt;
  }
  return to_utf8(*question.answer);
}

void Win32Backend::cancel_questions(const NativeWindow& native) {
  // Posting rather than sending ends each box later, from its own loop. This means WM_DESTROY's
  // erase from native.questions never runs while this loop is still walking that list.
  for (HWND box : native.questions) {
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  }
}

void Win32Backend::close_open_dialogs() {
  // Every visible window of the dialog class on this thread is asked to close through WM_CLOSE.
  // Hidden ones are left alone.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM) -> BOOL {
        wchar_t name[16] = {};
        // The system's dialog class, shared by the message box, the task dialog, the file
        // dialogs and the prompt box.
        if (GetClassNameW(window, name, 16) > 0 && std::wstring_view(name) == L"#32770" &&
            IsWindowVisible(window)) {
          PostMessageW(window, WM_CLOSE, 0, 0);
        }
        return TRUE;
      },
      0);
}

// A missing window is reported at once, while the dialog itself is shown later from the event
// loop. An empty label shows it with no owner.
Result<> Win32Backend::show_message_dialog(std::string_view label, const MessageDialog& dialog) {
  HWND owner = nullptr;
  if (!label.empty()) {
    NativeWindow* native = native_window(label);
    if (native == nullptr) {
      return missing_window(label);
    }
    owner = native->hwnd;
  }
  post([this, owner, dialog] {
    enter_modal();
    // The owner may have been destroyed between posting and running, so it is checked again; a
    // destroyed owner is replaced by none.
    show_message(owner != nullptr && IsWindow(owner) ? owner : nullptr, dialog);
    leave_modal();
    if (dialog.closed) {
      dialog.closed();
    }
  });
  return {};
}

void Win32Backend::show_file_dialog(std::string_view label,
                                    const FileDialog& dialog,
                                    FileDialogDone done) {
  // The outcome always goes through done: at once for a missing window, otherwise after the dialog
  // ends, with an empty list if it was cancelled.
  NativeWindow* native = native_window(label);
  if (native == nullptr) {
    done(missing_window(label));
    return;
  }
  HWND owner = native->hwnd;
  post([this, owner, dialog, done = std::move(done)] {
    enter_modal();
    auto chosen = run_file_dialog(IsWindow(owner) ? owner : nullptr, dialog);
    leave_modal();
    done(std::move(chosen));
  });
}

}  // namespace webshell::win32
