// The WebView2 environment and the runtime check.
#include "webview2_environment.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "text_win32.h"
#include "webshell/assets.h"
#include "webshell/paths.h"

namespace webshell::win32 {

namespace {
// The SDK's loader, taken from the program's own folder when it is first needed rather than
// imported: without it the system would refuse to start the program with a dialog of its own,
// before the shell could say what is missing.
struct Loader {
  // The three entry points stay null until load_loader fills them, and a Loader missing any of
  // them is never kept as a success, so a successful result can call all three.
  decltype(&CreateCoreWebView2EnvironmentWithOptions) create = nullptr;
  decltype(&GetAvailableCoreWebView2BrowserVersionString) version = nullptr;
  decltype(&CompareBrowserVersions) compare = nullptr;
};

// The result, failure included, is kept in a function-local static, so the DLL is looked for once
// and every later call gives the same answer. The module is not released here, so the pointers it
// gave stay usable.
Result<Loader> load_loader() {
  static std::optional<Result<Loader>> loaded;
  if (loaded) {
    return *loaded;
  }
  auto folder = paths::resource_directory();
  if (!folder) {
    loaded = std::unexpected(folder.error());
    return *loaded;
  }
  std::filesystem::path file = *folder / "WebView2Loader.dll";
  // The full path is given, and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR also lets the loader's own
  // dependencies be found in its folder, besides the default directories.
  HMODULE module = LoadLibraryExW(
      file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    loaded =
        fail(fmt::format("WebView2Loader.dll, which comes with the program, could not be "
                         "loaded from {} ({}); install the program again",
                         to_utf8(folder->wstring()), error_text(GetLastError())));
    return *loaded;
  }
  // GetProcAddress gives a generic procedure pointer; each is converted through void* to the exact
  // type of the SDK function it stands for.
  Loader loader;
  loader.create = reinterpret_cast<decltype(loader.create)>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.version = reinterpret_cast<decltype(loader.version)>(reinterpret_cast<void*>(
      GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  loader.compare = reinterpret_cast<decltype(loader.compare)>(
      reinterpret_cast<void*>(GetProcAddress(module, "CompareBrowserVersions")));
  // One missing export is enough to refuse the file, since every caller relies on all three.
  if (loader.create == nullptr || loader.version == nullptr || loader.compare == nullptr) {
    loaded =
        fail(fmt::format("{} is not a WebView2 loader the program can use; install the "
                         "program again",
                         to_utf8(file.wstring())));
    return *loaded;
  }
  loaded = loader;
  return *loaded;
}

// Strings handed to the runtime are allocated with CoTaskMemAlloc, which COM callers free. "abc"
// takes 4 wide characters, 8 bytes, with the terminator. Null means the allocation failed; callers
// report it as E_OUTOFMEMORY.
wchar_t* copy_for_caller(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = L'\0';
  }
  return copy;
}

// A reference-counted object of the interfaces given; QueryInterface answers for each.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  // The count starts at 1, the reference held by whoever made the object. Release deletes the
  // object at 0 through the virtual destructor, so the derived class's members are destroyed as
  // well.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) {
      delete this;
    }
    return left;
  }

 protected:
  virtual ~ComObject() = default;
  // Looks riid up in the table the derived class gives. A match hands out that base pointer with a
  // new reference, as COM requires; anything else clears *object and answers E_NOINTERFACE.
  HRESULT answer(REFIID riid,
                 void** object,
                 std::initializer_list<std::pair<const IID*, void*>> table) {
    if (object == nullptr) {
      return E_POINTER;
    }
    for (auto [iid, pointer] : table) {
      if (IsEqualIID(riid, *iid)) {
        *object = pointer;
        AddRef();
        return S_OK;
      }
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// Describes the built-in scheme to the runtime as secure, with an authority part, fetchable from
// no other origin. Every setter answers E_ACCESSDENIED, so the runtime cannot change what is
// described.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    auto* self = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
    return answer(riid, object,
                  {{&IID_IUnknown, self}, {&IID_ICoreWebView2CustomSchemeRegistration, self}});
  }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = copy_for_caller(name_);
    return *name == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_ACCESSDENIED; }
  // No other origin may fetch the built-in pages.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_ACCESSDENIED; }

 private:
  std::wstring name_;
};

class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  // The list holds a single registration, the built-in scheme, for as long as the options object
  // lives.
  EnvironmentOptions() {
    schemes_.push_back(adopt<ICoreWebView2CustomSchemeRegistration>(
        new SchemeRegistration(to_wide(kBuiltInScheme))));
  }
  // IUnknown maps to the first interface's pointer, so every query for IUnknown gives the same
  // identity.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    auto* options = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    auto* options4 = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    return answer(riid, object,
                  {{&IID_IUnknown, options},
                   {&IID_ICoreWebView2EnvironmentOptions, options},
                   {&IID_ICoreWebView2EnvironmentOptions4, options4}});
  }
  // Both interfaces forward to the one shared count, so references taken through either keep the
  // same object alive.
  ULONG STDMETHODCALLTYPE AddRef() override { return ComObject::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return ComObject::Release(); }

  // The getters report fixed values (no extra arguments, no language, no single sign-on), and each
  // setter is refused.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return give(L"", value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override {
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_ACCESSDENIED; }
  // The version the runtime should stay compatible with is set when the program is built.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give(KORVANE_WEBVIEW2_TARGET_VERSION, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE
  GetCustomSchemeRegistrations(UINT32* count,
                               ICoreWebView2CustomSchemeRegistration*** registrations) override {
    // Gives a CoTaskMemAlloc array holding one pointer per registration, each with its own added
    // reference. With the single built-in scheme that is one entry and a count of 1. The caller
    // releases the entries and frees the array.
    auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (list == nullptr) {
      return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < schemes_.size(); ++i) {
      list[i] = schemes_[i].Get();
      list[i]->AddRef();
    }
    *count = static_cast<UINT32>(schemes_.size());
    *registrations = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_ACCESSDENIED;
  }

 private:
  // Copies text for the caller; an empty text still gives a one-character buffer holding only the
  // terminator.
  static HRESULT give(const std::wstring& text, LPWSTR* value) {
    *value = copy_for_caller(text);
    return *value == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
};
}  // namespace

Result<std::string> webview2_runtime_version() {
  auto loader = load_loader();
  if (!loader) {
    return std::unexpected(loader.error());
  }
  CoTaskString version;
  // A null first argument asks about the installed runtime rather than a browser in a given
  // folder.
  HRESULT result = loader->version(nullptr, version.put());
  // Without a runtime the call succeeds and gives no version, or fails with "file not found".
  if (FAILED(result) || version.get()[0] == L'\0') {
    return fail(std::string(kMissingRuntime));
  }
  return to_utf8(version.get());
}

// compare gives a negative order when the installed version is older than the minimum, so an equal
// or newer runtime passes. load_loader is called again only after webview2_runtime_version has
// succeeded, so it gives the same cached loader.
Result<> webview2_runtime_usable() {
  auto version = webview2_runtime_version();
  if (!version) {
    return std::unexpected(version.error());
  }
  int order = 0;
  std::wstring minimum = to_wide(kMinimumRuntime);
  if (FAILED(load_loader()->compare(to_wide(*version).c_str(), minimum.c_str(), &order))) {
    return fail(
        fmt::format("the Microsoft Edge WebView2 Runtime reports a version the program "
                    "cannot read ({})",
                    *version));
  }
  if (order < 0) {
    return fail(fmt::format(
        "the Microsoft Edge WebView2 Runtime on this machine is version {}, older than {}, the "
        "oldest the program works with; update it from "
        "https://developer.microsoft.com/microsoft-edge/webview2/ and start again",
        *version, kMinimumRuntime));
  }
  return {};
}

// Turns a start failure into words for the user, with the HRESULT's own text added. File not found
// returns the missing-runtime text alone, without the "could not start" prefix.
std::string describe_engine_failure(HRESULT result) {
  std::string words;
  switch (result) {
    case HRESULT_FROM_WIN32(ERROR_INVALID_STATE):
      words =
          "its data folder is in use by another program, or was made by one running with "
          "other rights";
      break;
    case E_ACCESSDENIED:
      words = "access to its data folder was denied";
      break;
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
      return std::string(kMissingRuntime);
    case HRESULT_FROM_WIN32(ERROR_DISK_FULL):
      words = "the disk of its data folder is full";
      break;
    default:
      words = "the engine refused to start";
      break;
  }
  return fmt::format("the web engine could not start: {} ({})", words, describe_hresult(result));
}

ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options() {
  return adopt<ICoreWebView2EnvironmentOptions>(new EnvironmentOptions());
}

// The data folder is made first, so the runtime is given a directory that exists. Failures found
// before the start call reach ready at once; otherwise ready is called from the completion
// handler.
void create_webview2_environment(const std::filesystem::path& user_data, EnvironmentReady ready) {
  std::string folder = to_utf8(user_data.wstring());
  std::error_code error;
  std::filesystem::create_directories(user_data, error);
  if (error) {
    ready(fail(fmt::format("the web engine's data folder {} could not be made: {}", folder,
                           error.message())));
    return;
  }
  auto loader = load_loader();
  if (!loader) {
    ready(std::unexpected(loader.error()));
    return;
  }
  // The callback is shared so the completion handler and the failed-start branch below reach the
  // same one.
  auto shared = std::make_shared<EnvironmentReady>(std::move(ready));
  auto done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [shared, folder](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        // A success with no environment is reported as E_POINTER, so ready never receives a null
        // environment.
        if (FAILED(result) || environment == nullptr) {
          (*shared)(fail(fmt::format("{}; data folder: {}",
                                     describe_engine_failure(FAILED(result) ? result : E_POINTER),
                                     folder)));
        } else {
          (*shared)(ComPtr<ICoreWebView2Environment>(environment));
        }
        // S_OK is returned in both cases; the outcome travels through ready.
        return S_OK;
      });
  auto options = make_environment_options();
  HRESULT started = loader->create(nullptr, user_data.wstring().c_str(), options.Get(), done.Get());
  // File not found here means no runtime is installed, so only the missing-runtime text is given,
  // without the data folder.
  if (FAILED(started)) {
    (*shared)(
        fail(started == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                 ? std::string(kMissingRuntime)
                 : fmt::format("{}; data folder: {}", describe_engine_failure(started), folder)));
  }
}

}  // namespace webshell::win32
