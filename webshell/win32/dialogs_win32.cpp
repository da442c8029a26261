// Dialogs for pages, owned by the window. Both kinds run the system's own modal loop, so they
// are opened from the event loop after the page's call has returned, and the backend's sources
// keep running inside them (enter_modal).

#include <shobjidl.h>
#include <wrl/client.h>

#include <commctrl.h>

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
  static auto function = [] {
    HMODULE module = LoadLibraryW(L"comctl32.dll");
    return module != nullptr ? reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(
                                   GetProcAddress(module, "TaskDialogIndirect")))
                             : nullptr;
  }();
  return function;
}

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
    if (linked != message) {
      config.dwFlags |= TDF_ENABLE_HYPERLINKS;
      config.pszContent = linked.c_str();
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
  FILEOPENDIALOGOPTIONS options = 0;
  chooser->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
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
  auto add = [&](IShellItem* item) {
    PWSTR path = nullptr;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
      chosen.emplace_back(path);
      CoTaskMemFree(path);
    }
  };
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

}  // namespace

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
