// One running application per directory, with a named mutex in the session's namespace and a
// named pipe on which the holder hears later starts.

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "text_win32.h"
#include "unique_handle_win32.h"
#include "webshell/instance_lock.h"

namespace webshell {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using win32::to_utf8;
using win32::to_wide;
using win32::UniqueHandle;

constexpr std::chrono::milliseconds kRetryInterval{100};

constexpr std::string_view kLockFailed = "could not take the instance lock {}: {}";
constexpr std::string_view kSocketFailed = "could not reach the running instance at {}: {}";

std::string last_error_text() {
  return win32::error_text(GetLastError());
}

// The kernel objects' names, derived from the directory as Windows compares paths (absolute,
// without regard to case) and the name: FNV-1a over the upper-cased UTF-16 text. The pipe
// namespace spans sessions, so its name also carries the session.
struct ObjectNames {
  std::wstring mutex;
  std::wstring pipe;
};

ObjectNames object_names(const fs::path& directory, std::string_view name) {
  std::error_code ignored;
  fs::path absolute = fs::weakly_canonical(fs::absolute(directory, ignored), ignored);
  if (absolute.empty()) {
    absolute = directory;
  }
  std::wstring text = absolute.wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) {
    text.pop_back();
  }
  CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : text) {
    hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  }
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  std::wstring base = to_wide(fmt::format("{}-{:016x}", name, hash));
  return {.mutex = L"Local\\" + base,
          .pipe = to_wide(fmt::format("\\\\.\\pipe\\{}-{}", to_utf8(base), session))};
}

// A security descriptor that admits the current user alone, for the pipe: nobody else may
// ask this user's shell to do anything.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return;
    }
    UniqueHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      return;
    }
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      return;
    }
    std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid + L")";
    LocalFree(sid);
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                         &descriptor_, nullptr);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  ~OwnerOnly() {
    if (descriptor_ != nullptr) {
      LocalFree(descriptor_);
    }
  }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// The names this process holds. A thread that waits on a mutex it already owns gets it again,
// so without this a second acquire in the holding process would succeed too.
std::mutex held_names_guard;
std::set<std::wstring> held_names;

// The later start's request, written once it has let the holder take the foreground.
bool write_ask(HANDLE pipe, HANDLE done, Clock::time_point deadline) {
  constexpr std::string_view kAsk = "raise\n";
  ResetEvent(done);
  OVERLAPPED writing{};
  writing.hEvent = done;
  DWORD wrote = 0;
  if (!WriteFile(pipe, kAsk.data(), static_cast<DWORD>(kAsk.size()), nullptr, &writing)) {
    if (GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (WaitForSingleObject(done, static_cast<DWORD>(std::max<long long>(left.count(), 0))) !=
        WAIT_OBJECT_0) {
      CancelIoEx(pipe, &writing);
    }
  }
  bool written = GetOverlappedResult(pipe, &writing, &wrote, TRUE) && wrote == kAsk.size();
  ResetEvent(done);
  return written;
}

}  // namespace

RaiseRequest::~RaiseRequest() {
  if (channel_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(channel_));
  }
}

void RaiseRequest::answer(RaiseAnswer what) {
  if (channel_ == -1) {
    return;
  }
  std::string_view text = raise_answer_text(what);
  UniqueHandle pipe(reinterpret_cast<HANDLE>(std::exchange(channel_, -1)));
  // The pipe is overlapped; the answer fits its buffer, so the write finishes at once, and a
  // caller that went away only makes it fail.
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED writing{};
  writing.hEvent = done.get();
  DWORD wrote = 0;
  if (!WriteFile(pipe.get(), text.data(), static_cast<DWORD>(text.size()), nullptr, &writing) &&
      GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(done.get(), 1000) != WAIT_OBJECT_0) {
      CancelIoEx(pipe.get(), &writing);
    }
    GetOverlappedResult(pipe.get(), &writing, &wrote, TRUE);
  }
  // Closing (not disconnecting) leaves the answer for the caller to read.
}

struct InstanceLock::Held {
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    stop_listening();
    if (owned) {
      // From another thread than the owner's this fails, and closing the handle below leaves
      // the mutex abandoned, which the next start takes over just the same.
      ReleaseMutex(mutex.get());
      std::lock_guard guard(held_names_guard);
      held_names.erase(mutex_name);
    }
  }

  // Opens the next pipe instance and waits for a caller on it, without blocking.
  void listen(bool first) {
    stop_listening();
    OwnerOnly owner;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, owner.get(), FALSE};
    // The first instance must be this process's own: a pipe of that name made by anyone else
    // would hear the requests meant for this holder.
    DWORD mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    pipe.reset(CreateNamedPipeW(
        pipe_name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 64, 64, 0, owner.get() != nullptr ? &attributes : nullptr));
    if (!pipe.valid()) {
      return;
    }
    ResetEvent(connected.get());
    waiting = OVERLAPPED{};
    waiting.hEvent = connected.get();
    if (ConnectNamedPipe(pipe.get(), &waiting)) {
      read_ask();
      return;
    }
    switch (GetLastError()) {
      case ERROR_IO_PENDING:
        connecting = true;
        break;
      case ERROR_PIPE_CONNECTED:
        // A caller came between the pipe's creation and the wait.
        read_ask();
        break;
      default:
        pipe.reset();
    }
  }

  // A connected caller is heard once it asks: it first lets this process take the foreground
  // (which Windows' foreground lock otherwise refuses a background process), then writes.
  void read_ask() {
    ResetEvent(connected.get());
    waiting = OVERLAPPED{};
    waiting.hEvent = connected.get();
    if (ReadFile(pipe.get(), ask, sizeof ask, nullptr, &waiting)) {
      asked = true;
      SetEvent(connected.get());
    } else if (GetLastError() == ERROR_IO_PENDING) {
      reading = true;
    } else {
      listen(false);  // the caller went before it asked
    }
  }

  void stop_listening() {
    if (connecting || reading) {
      CancelIoEx(pipe.get(), &waiting);
      DWORD ignored = 0;
      GetOverlappedResult(pipe.get(), &waiting, &ignored, TRUE);
      connecting = false;
      reading = false;
    }
    asked = false;
    pipe.reset();
  }

  UniqueHandle mutex;
  std::wstring mutex_name;
  bool owned = false;
  std::wstring pipe_name;
  UniqueHandle pipe;
  UniqueHandle connected;  // manual-reset: signalled while a caller waits
  OVERLAPPED waiting{};
  char ask[16] = {};
  bool connecting = false;  // waiting for a caller
  bool reading = false;     // a caller is connected; waiting for its ask
  bool asked = false;       // a caller has asked and waits for the answer
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;

InstanceLock::~InstanceLock() = default;

Waitable InstanceLock::request_waitable() const {
  if (!held_ || !held_->connected.valid() || !held_->pipe.valid()) {
    return -1;
  }
  return reinterpret_cast<Waitable>(held_->connected.get());
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const fs::path& directory,
                                                          std::string_view name) {
  ObjectNames names = object_names(directory, name);
  {
    std::lock_guard guard(held_names_guard);
    if (held_names.contains(names.mutex)) {
      return std::nullopt;
    }
  }
  auto held = std::make_unique<Held>();
  held->mutex_name = names.mutex;
  held->mutex.reset(CreateMutexW(nullptr, FALSE, names.mutex.c_str()));
  if (!held->mutex.valid()) {
    return fail(fmt::format(fmt::runtime(kLockFailed), to_utf8(names.mutex), last_error_text()));
  }
  // Owning, not merely opening, is what counts: a mutex whose holder died is abandoned, and
  // the next start takes it over.
  switch (WaitForSingleObject(held->mutex.get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: {
      std::lock_guard guard(held_names_guard);
      if (!held_names.insert(names.mutex).second) {
        // Another thread of this process took it meanwhile.
        ReleaseMutex(held->mutex.get());
        return std::nullopt;
      }
      held->owned = true;
      break;
    }
    case WAIT_TIMEOUT:
      held->mutex.reset();
      return std::nullopt;
    default:
      return fail(fmt::format(fmt::runtime(kLockFailed), to_utf8(names.mutex), last_error_text()));
  }
  // Without a pipe the lock still keeps a second start away; it just cannot be raised.
  held->pipe_name = names.pipe;
  held->connected.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (held->connected.valid()) {
    held->listen(true);
  }
  return InstanceLock(std::move(held));
}

std::optional<RaiseRequest> InstanceLock::next_request() {
  if (!held_ || !held_->pipe.valid()) {
    return std::nullopt;
  }
  Held& held = *held_;
  if (held.connecting) {
    DWORD ignored = 0;
    if (!GetOverlappedResult(held.pipe.get(), &held.waiting, &ignored, FALSE)) {
      if (GetLastError() == ERROR_IO_INCOMPLETE) {
        return std::nullopt;
      }
      // The caller left before being heard: listen again.
      held.connecting = false;
      held.listen(false);
      return std::nullopt;
    }
    held.connecting = false;
    held.read_ask();
  }
  if (held.reading) {
    DWORD got = 0;
    if (!GetOverlappedResult(held.pipe.get(), &held.waiting, &got, FALSE)) {
      if (GetLastError() == ERROR_IO_INCOMPLETE) {
        return std::nullopt;
      }
      got = 0;
    }
    held.reading = false;
    if (got == 0) {
      held.listen(false);  // the caller went before it asked
      return std::nullopt;
    }
    held.asked = true;
  }
  if (!held.asked) {
    ResetEvent(held.connected.get());
    return std::nullopt;
  }
  // The connected instance goes to the request; a fresh one listens for the next caller.
  RaiseRequest request(reinterpret_cast<Waitable>(held.pipe.release()));
  held.asked = false;
  held.listen(false);
  return request;
}

Result<RaiseAnswer> ask_to_come_forward(const fs::path& directory,
                                        std::string_view name,
                                        std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  ObjectNames names = object_names(directory, name);
  std::string shown = to_utf8(names.pipe);
  auto no_answer = [&] { return std::unexpected(no_raise_answer(limit)); };
  for (;;) {
    UniqueHandle pipe(CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe.valid()) {
      // The holder may not be listening yet (it takes the lock before it opens the pipe), or
      // every instance may be busy with another caller.
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) {
        return fail(fmt::format(fmt::runtime(kSocketFailed), shown, win32::error_text(error)));
      }
      if (Clock::now() + kRetryInterval >= deadline) {
        return no_answer();
      }
      std::this_thread::sleep_for(kRetryInterval);
      continue;
    }
    UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // This start has the foreground (the operator just started it); the holder, a background
    // process, may take it only when allowed, and must be allowed before it is asked.
    ULONG holder = 0;
    if (GetNamedPipeServerProcessId(pipe.get(), &holder)) {
      AllowSetForegroundWindow(holder);
    }
    if (!write_ask(pipe.get(), done.get(), deadline)) {
      // Closed unasked: the holder ended or refused. Only the limit ends the asking.
      if (Clock::now() + kRetryInterval >= deadline) {
        return no_answer();
      }
      std::this_thread::sleep_for(kRetryInterval);
      continue;
    }
    std::string received;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return no_answer();
      }
      char buffer[32];
      OVERLAPPED reading{};
      reading.hEvent = done.get();
      DWORD got = 0;
      if (!ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &reading)) {
        if (GetLastError() != ERROR_IO_PENDING) {
          break;  // closed unanswered
        }
        if (WaitForSingleObject(done.get(), static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) {
          CancelIoEx(pipe.get(), &reading);
          GetOverlappedResult(pipe.get(), &reading, &got, TRUE);
          return no_answer();
        }
      }
      if (!GetOverlappedResult(pipe.get(), &reading, &got, TRUE) || got == 0) {
        break;
      }
      received.append(buffer, got);
      if (auto answer = read_raise_answer(received)) {
        return *answer;
      }
    }
    // Closed unanswered: the holder ended or refused. Only the limit ends the asking.
    if (Clock::now() + kRetryInterval >= deadline) {
      return no_answer();
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace webshell
