/*
 * Tests InstanceLock, which holds a socket file named "<name>.sock" in a directory while its
 * holder lives, and ask_to_come_forward, which a later start uses to reach the holder. acquire
 * returns a Result holding an optional lock: an error means the call failed, and an empty optional
 * means another holder has the lock. The holder exposes a pollable descriptor and hands out
 * pending requests through next_request. The asker receives whatever RaiseAnswer the holder gives.
 * serve_raise_requests attaches this to a FakeBackend loop; when the callback returns nullopt, the
 * request stays unanswered and the asker asks again.
 */
#include "webshell/instance_lock.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "test_support.h"
#include "webshell/fake_backend.h"
#include "webshell/posix.h"
#include "webshell/watches.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using webshell::InstanceLock;

// The lock name; the socket file becomes "instance.sock".
constexpr std::string_view kName = "instance";

// Polls one descriptor for input. Returns true only when poll reports exactly one ready
// descriptor; a timeout or an error gives false.
bool readable(int fd, int timeout_ms) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, timeout_ms) == 1;
}

TEST(InstanceLock, IsHeldByOneHolderAtATimeAndFreedWithIt) {
  TempDir temp;
  {
    auto first = InstanceLock::acquire(temp.path(), kName);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "instance.sock"));

    // A second acquire while the first lock is held succeeds as a call but yields no lock.
    auto second = InstanceLock::acquire(temp.path(), kName);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(second->has_value());
  }
  // Both locks left the scope; the socket file went with its holder, and the lock can be taken
  // again.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "instance.sock"));
  auto again = InstanceLock::acquire(temp.path(), kName);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

// A forked child takes the lock, reports 'y' or 'n' through the pipe, and pauses until it is
// killed. SIGKILL leaves it no chance to clean up, so its socket file stays behind.
TEST(InstanceLock, AHolderThatWasKilledLeavesNothingThatBlocks) {
  TempDir temp;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = InstanceLock::acquire(temp.path(), kName);
    char held = lock && lock->has_value() ? 'y' : 'n';
    (void)!write(ready[1], &held, 1);
    pause();
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  // While the child is alive, acquire yields an empty lock.
  EXPECT_FALSE(InstanceLock::acquire(temp.path(), kName).value().has_value());

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // The killed holder's socket file is still there; the new holder replaces it.
  auto next = InstanceLock::acquire(temp.path(), kName);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(next->has_value());
  // The asker runs on another thread. The main thread waits up to 10000ms for the holder's
  // descriptor before taking the request and answering it.
  auto asked = std::async(std::launch::async,
                          [&] { return webshell::ask_to_come_forward(temp.path(), kName, 10s); });
  ASSERT_TRUE(readable((*next)->request_waitable(), 10000));
  auto request = (*next)->next_request();
  ASSERT_TRUE(request);
  request->answer(webshell::RaiseAnswer::kRaised);
  EXPECT_TRUE(asked.get());
}

TEST(InstanceLock, ALaterStartIsAnsweredOrGivesUpAtItsLimit) {
  // Deep enough that the socket's path does not fit a socket address.
  TempDir temp;
  auto directory = temp.path() / std::string(120, 'd');
  std::filesystem::create_directories(directory);
  auto lock = InstanceLock::acquire(directory, kName);
  ASSERT_TRUE(lock && lock->has_value()) << (lock ? "" : lock.error().message);
  InstanceLock& held = **lock;
  // No one has asked yet, so there is no pending request.
  EXPECT_FALSE(held.next_request());

  // Each answer reaches the asker as it was given.
  for (auto answer : {webshell::RaiseAnswer::kRaised, webshell::RaiseAnswer::kWhenOpen}) {
    auto answered = std::async(
        std::launch::async, [&] { return webshell::ask_to_come_forward(directory, kName, 10s); });
    ASSERT_TRUE(readable(held.request_waitable(), 10000));
    held.next_request()->answer(answer);
    auto heard = answered.get();
    ASSERT_TRUE(heard) << heard.error().message;
    EXPECT_EQ(*heard, answer);
  }

  // Heard but never answered: the asker waits out its limit and says so.
  auto ignored = std::async(std::launch::async,
                            [&] { return webshell::ask_to_come_forward(directory, kName, 500ms); });
  ASSERT_TRUE(readable(held.request_waitable(), 10000));
  // The request is taken but never answered, so the asker must fail once its 500ms limit is up.
  auto request = held.next_request();
  auto result = ignored.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("the running instance did not answer within"))
      << result.error().message;
}

// The first callback returns nullopt, acting as a holder on its way out. The loop runs until a
// second request arrives and is answered with kRaised.
TEST(InstanceLock, AHolderOnItsWayOutLeavesTheRequestUnansweredAndTheAskerAsksAgain) {
  TempDir temp;
  auto lock = InstanceLock::acquire(temp.path(), kName);
  ASSERT_TRUE(lock && lock->has_value());
  webshell::FakeBackend loop;
  int asked = 0;
  // The first request comes while the holder is exiting; the next finds a holder that answers.
  webshell::serve_raise_requests(loop, **lock, [&]() -> std::optional<webshell::RaiseAnswer> {
    if (++asked == 1) {
      return std::nullopt;
    }
    return webshell::RaiseAnswer::kRaised;
  });
  auto answered = std::async(
      std::launch::async, [&] { return webshell::ask_to_come_forward(temp.path(), kName, 10s); });
  loop.run_until([&] { return asked == 2; }, 10s);
  auto heard = answered.get();
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(heard) << heard.error().message;
  EXPECT_EQ(*heard, webshell::RaiseAnswer::kRaised);
}

// The signal lands between two turns of the loop, and a request comes before the loop has
// handled it: that holder is on its way out too, and brings nothing forward.
TEST(InstanceLockDeathTest, ASignalledHolderAnswersNoOneBeforeItsLoopHasHeardTheSignal) {
  // The "threadsafe" style runs the death-test child by re-running the test binary instead of only
  // forking, since this test starts a thread in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir temp;
  // Exit codes: 2 if setup failed, 3 if the callback ran, 4 if the asker heard an answer. Only 0,
  // where nothing came forward and no answer was heard, passes.
  EXPECT_EXIT(
      {
        auto lock = InstanceLock::acquire(temp.path(), kName);
        if (!lock || !lock->has_value() || !webshell::listen_for_termination_signals()) {
          std::_Exit(2);
        }
        webshell::FakeBackend loop;
        bool came_forward = false;
        webshell::serve_raise_requests(loop, **lock, [&] {
          came_forward = true;
          return std::optional(webshell::RaiseAnswer::kRaised);
        });
        raise(SIGTERM);
        auto heard = std::async(std::launch::async, [&] {
          return webshell::ask_to_come_forward(temp.path(), kName, 2s);
        });
        loop.run_until([&] { return heard.wait_for(0s) == std::future_status::ready; }, 5s);
        std::_Exit(came_forward ? 3 : heard.get() ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// With no holder at all, asking fails after 300ms with the same "did not answer" message.
TEST(InstanceLock, NobodyListeningIsNoAnswer) {
  TempDir temp;
  auto result = webshell::ask_to_come_forward(temp.path(), kName, 300ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("the running instance did not answer within"))
      << result.error().message;
}

}  // namespace
}  // namespace korvane
