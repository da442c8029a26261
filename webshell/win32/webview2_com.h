#pragma once

// What the WebView2 files share: COM pointers, completion and event handlers made from
// lambdas, and strings the engine allocates.

#include <objbase.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <atomic>
#include <string>
#include <type_traits>
#include <utility>

namespace webshell::win32 {

using Microsoft::WRL::ComPtr;

// A string the engine hands over with CoTaskMemAlloc, released with it.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(text_); }
  LPWSTR* put() { return &text_; }
  const wchar_t* get() const { return text_ == nullptr ? L"" : text_; }

 private:
  LPWSTR text_ = nullptr;
};

// Takes over the one reference a new object or a call's result comes with. (mingw-w64's
// ComPtr::Attach adds a reference of its own, unlike the SDK's, so it would leak one.)
template <class T>
ComPtr<T> adopt(T* object) {
  ComPtr<T> owned(object);
  if (object != nullptr) {
    object->Release();
  }
  return owned;
}

namespace detail {
template <class Method>
struct InvokeOf;
template <class Interface, class... Args>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> {
  template <class Function>
  class Handler final : public Interface {
   public:
    Handler(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
      if (object == nullptr) {
        return E_POINTER;
      }
      if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
        *object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
      ULONG left = --references_;
      if (left == 0) {
        delete this;
      }
      return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

   private:
    const IID& iid_;
    Function function_;
    std::atomic<ULONG> references_{1};
  };
};
}  // namespace detail

// A handler object of interface Interface (one Invoke method, as every WebView2 completion and
// event handler has) that calls function. The caller owns the one reference it comes with.
template <class Interface, class Function>
ComPtr<Interface> make_handler(const IID& iid, Function function) {
  using Invoke = detail::InvokeOf<decltype(&Interface::Invoke)>;
  return adopt<Interface>(new
                          typename Invoke::template Handler<Function>(iid, std::move(function)));
}

// QueryInterface by the SDK's IID_ constants: mingw-w64 has no __uuidof for the SDK's
// interfaces, which ComPtr::As needs.
template <class To, class From>
HRESULT query(From* from, const IID& iid, ComPtr<To>& to) {
  if (from == nullptr) {
    return E_POINTER;
  }
  return from->QueryInterface(iid, reinterpret_cast<void**>(to.ReleaseAndGetAddressOf()));
}

// "0x80070002" and the system's text for it, for sentences about a failed call.
std::string describe_hresult(HRESULT result);

}  // namespace webshell::win32
