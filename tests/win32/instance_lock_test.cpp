// One shell per data root on Windows: the named mutex and the raise request over the named
// pipe, with a real second process where a second process matters.
#include "webshell/instance_lock.h"

#include <windows.h>

#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "text_win32.h"
#include "unique_handle_win32.h"
#include "webshell/fake_backend.h"
#include "webshell/watches.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using webshell::InstanceLock;
using webshell::win32::UniqueHandle;

constexpr std::string_view kName = "instance";

bool signalled(webshell::Waitable waitable, DWORD timeout_ms) {
  return waitable != -1 &&
         WaitForSingleObject(reinterpret_cast<HANDLE>(waitable), timeout_ms) == WAIT_OBJECT_0;
}

// The next request within the time, as the holder's loop takes it: the waitable signals for a
// caller connecting and again once it has asked.
std::optional<webshell::RaiseRequest> request_within(InstanceLock& held, DWORD timeout_ms) {
  for (DWORD waited = 0; waited < timeout_ms; waited += 50) {
    if (auto next = held.next_request()) {
      return next;
    }
    signalled(held.request_waitable(), 50);
  }
  return std::nullopt;
}

// hold_lock.exe holding the folder's lock, with what it said on starting.
struct Holder {
  explicit Holder(const std::filesystem::path& directory) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    UniqueHandle reader(read_end);
    UniqueHandle writer(write_end);
    std::wstring line = L"\"" +
                        (testing::record_child().parent_path() / L"hold_lock.exe").wstring() +
                        L"\" \"" + directory.wstring() + L"\" instance";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &started));
    CloseHandle(started.hThread);
    process.reset(started.hProcess);
    writer.reset();
    char buffer[16] = {};
    DWORD got = 0;
    ReadFile(reader.get(), buffer, sizeof buffer - 1, &got, nullptr);
    said = std::string(buffer, got);
  }
  ~Holder() {
    if (process.valid()) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
    }
  }
  UniqueHandle process;
  std::string said;
};

// Puts a recorder in place of user32's AllowSetForegroundWindow in this executable's import
// table (the lock's code is linked into it), for as long as it lives.
class AllowRecorder {
 public:
  explicit AllowRecorder(std::function<void(DWORD)> seen) {
    on_allow = std::move(seen);
    slot_ = import_slot("user32.dll", "AllowSetForegroundWindow");
    if (slot_ != nullptr) {
      original_ = exchange(reinterpret_cast<void*>(&record));
    }
  }
  AllowRecorder(const AllowRecorder&) = delete;
  AllowRecorder& operator=(const AllowRecorder&) = delete;
  ~AllowRecorder() {
    if (slot_ != nullptr) {
      exchange(original_);
    }
    on_allow = nullptr;
  }
  bool in_place() const { return slot_ != nullptr; }

 private:
  static BOOL WINAPI record(DWORD process) {
    on_allow(process);
    return TRUE;
  }
  static void** import_slot(const char* library, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* headers = reinterpret_cast<IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const auto& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
      if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), library) != 0) {
        continue;
      }
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
          continue;
        }
        auto* named = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(named->Name), function) == 0) {
          return reinterpret_cast<void**>(&slots->u1.Function);
        }
      }
    }
    return nullptr;
  }
  void* exchange(void* function) {
    DWORD protection = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
    void* old = std::exchange(*slot_, function);
    VirtualProtect(slot_, sizeof *slot_, protection, &protection);
    return old;
  }

  static inline std::function<void(DWORD)> on_allow;
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

TEST(InstanceLock, IsHeldByOneHolderAtATimeAndFreedWithIt) {
  TempDir temp;
  {
    auto first = InstanceLock::acquire(temp.path(), kName);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_value());
    EXPECT_NE((*first)->request_waitable(), -1);

    // The same folder, as Windows compares paths: without regard to case.
    std::wstring upper = temp.path().wstring();
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    for (const auto& same : {temp.path(), std::filesystem::path(upper), temp.path() / "."}) {
      auto second = InstanceLock::acquire(same, kName);
      ASSERT_TRUE(second) << second.error().message;
      EXPECT_FALSE(second->has_value()) << same.string();
    }
    // Another folder, or another name, is another lock.
    TempDir other;
    EXPECT_TRUE(InstanceLock::acquire(other.path(), kName).value().has_value());
    EXPECT_TRUE(InstanceLock::acquire(temp.path(), "other").value().has_value());
  }
  auto again = InstanceLock::acquire(temp.path(), kName);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(InstanceLock, AHolderThatWasKilledLeavesNothingThatBlocks) {
  TempDir temp;
  std::optional<Holder> holder;
  holder.emplace(temp.path());
  ASSERT_EQ(holder->said, "held\r\n");  // a text-mode line
  EXPECT_FALSE(InstanceLock::acquire(temp.path(), kName).value().has_value());

  holder.reset();  // killed
  auto next = InstanceLock::acquire(temp.path(), kName);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(next->has_value());
  auto asked = std::async(std::launch::async,
                          [&] { return webshell::ask_to_come_forward(temp.path(), kName, 10s); });
  auto request = request_within(**next, 10000);
  ASSERT_TRUE(request);
  request->answer(webshell::RaiseAnswer::kRaised);
  EXPECT_TRUE(asked.get());
}

TEST(InstanceLock, ALaterStartIsAnsweredOrGivesUpAtItsLimit) {
  TempDir temp;
  auto lock = InstanceLock::acquire(temp.path(), kName);
  ASSERT_TRUE(lock && lock->has_value()) << (lock ? "" : lock.error().message);
  InstanceLock& held = **lock;
  EXPECT_FALSE(held.next_request());

  // Two in turn, one answer each: the pipe listens again after each caller.
  constexpr webshell::RaiseAnswer kAnswers[] = {webshell::RaiseAnswer::kRaised,
                                                webshell::RaiseAnswer::kWhenOpen};
  for (int round = 0; round < 2; ++round) {
    auto answered = std::async(
        std::launch::async, [&] { return webshell::ask_to_come_forward(temp.path(), kName, 10s); });
    auto request = request_within(held, 10000);
    ASSERT_TRUE(request) << round;
    request->answer(kAnswers[round]);
    auto heard = answered.get();
    ASSERT_TRUE(heard) << round;
    EXPECT_EQ(*heard, kAnswers[round]) << round;
  }

  // Heard but never answered: the asker waits out its limit and says so.
  auto ignored = std::async(
      std::launch::async, [&] { return webshell::ask_to_come_forward(temp.path(), kName, 500ms); });
  auto request = request_within(held, 10000);
  auto result = ignored.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("the running instance did not answer within"))
      << result.error().message;
}

// Windows lets a background process take the foreground only when the foreground process
// allows it: a later start allows the holder it finds on the pipe, and does so before it asks.
TEST(InstanceLock, ALaterStartLetsTheHolderComeForwardBeforeItAsks) {
  TempDir temp;
  {
    // The holder in another process: the id allowed is the holder's, not the asker's own.
    Holder holder(temp.path());
    ASSERT_EQ(holder.said, "held\r\n");
    std::vector<DWORD> allowed;
    AllowRecorder recorder([&](DWORD process) { allowed.push_back(process); });
    ASSERT_TRUE(recorder.in_place()) << "the lock's code imports no AllowSetForegroundWindow";
    // hold_lock.exe never answers; the asker gives up at its limit.
    EXPECT_FALSE(webshell::ask_to_come_forward(temp.path(), kName, 1s));
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(allowed.front(), GetProcessId(holder.process.get()));
  }
  // In this process, the holder is not asked until the asker has allowed it.
  auto lock = InstanceLock::acquire(temp.path(), kName);
  ASSERT_TRUE(lock && lock->has_value());
  InstanceLock& held = **lock;
  std::optional<bool> asked_before_allowed;
  AllowRecorder recorder([&](DWORD) { asked_before_allowed = held.next_request().has_value(); });
  auto asked = std::async(std::launch::async,
                          [&] { return webshell::ask_to_come_forward(temp.path(), kName, 10s); });
  auto request = request_within(held, 10000);
  ASSERT_TRUE(request);
  request->answer(webshell::RaiseAnswer::kRaised);
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(asked_before_allowed, std::optional<bool>(false));
}

TEST(InstanceLock, NobodyListeningIsNoAnswer) {
  TempDir temp;
  auto result = webshell::ask_to_come_forward(temp.path(), kName, 1300ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("the running instance did not answer within"))
      << result.error().message;
}

// The holder's event loop hears the request, comes forward and answers, while the later start
// waits in its own process as it would.
TEST(InstanceLock, TheHoldersLoopComesForwardForALaterStart) {
  TempDir temp;
  auto lock = InstanceLock::acquire(temp.path(), kName);
  ASSERT_TRUE(lock && lock->has_value());
  webshell::FakeBackend loop;
  int raised = 0;
  webshell::serve_raise_requests(loop, **lock, [&]() -> std::optional<webshell::RaiseAnswer> {
    ++raised;
    return webshell::RaiseAnswer::kRaised;
  });
  auto asked = std::async(std::launch::async,
                          [&] { return webshell::ask_to_come_forward(temp.path(), kName, 10s); });
  loop.run_until([&] { return raised == 1; }, 10s);
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(asked.get());
}

}  // namespace
}  // namespace korvane
