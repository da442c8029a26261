// Child processes on Windows: the command line, the environment block, the working directory,
// the exit status and the job object that takes a child down with its parent.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "command_line_win32.h"
#include "test_support.h"
#include "text_win32.h"
#include "unique_handle_win32.h"
#include "webshell/process.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using webshell::win32::to_utf8;
using webshell::win32::to_wide;

// One row of the quoting table: the argument the child should read back, and the exact text
// quote_argument must produce for it.
struct QuotingCase {
  std::string_view name;
  std::string_view argument;
  std::string_view written;  // as it stands on the command line
};

// The rules CommandLineToArgvW and the C runtime read arguments by: only white space, quotes
// and the backslashes right before a quote (or before the closing quote) need care.
const QuotingCase kQuotingCases[] = {
    {"a plain word", "serve.py", "serve.py"},
    {"an empty argument", "", R"("")"},
    {"a space", "C:\\Program Files\\x", R"("C:\Program Files\x")"},
    {"a tab", "a\tb", "\"a\tb\""},
    {"a newline", "a\nb", "\"a\nb\""},
    {"a quote", R"(say "hi")", R"("say \"hi\"")"},
    {"a lone quote", R"(")", R"("\"")"},
    {"backslashes inside", R"(C:\a\\b)", R"(C:\a\\b)"},
    {"a trailing backslash without space", R"(C:\data\)", R"(C:\data\)"},
    {"a trailing backslash with a space", R"(C:\my data\)", R"("C:\my data\\")"},
    {"two trailing backslashes with a space", R"(a b\\)", R"("a b\\\\")"},
    {"backslashes before a quote", R"(a\\"b)", R"("a\\\\\"b")"},
    {"only backslashes", R"(\\)", R"(\\)"},
    {"non-ASCII text", "grüße 世界", "\"grüße 世界\""},
    {"a caret and percent signs", "^%PATH%&|<>", "^%PATH%&|<>"},
};

// at() throws if the helper did not write the key, and that failure shows up in the test.
std::vector<std::string> argv_of(const nlohmann::json& record, const char* key) {
  return record.at(key).get<std::vector<std::string>>();
}

// Starts the helper with the given arguments and environment in a directory and waits for it.
struct RecordedRun {
  // mode tells the helper what to do after writing its record: "linger" sleeps until it is killed,
  // "spawn" first starts a grandchild, and any other value exits.
  RecordedRun(std::vector<std::string> arguments,
              webshell::Environment environment,
              const fs::path& directory,
              std::string mode = "record") {
    // record_path is already set here, because members are initialised before the constructor body
    // runs, dir before record_path; putting record_path above dir would build it from an unmade
    // directory.
    webshell::set_variable(environment, "KORVANE_RECORD", to_utf8(record_path.wstring()));
    webshell::set_variable(environment, "KORVANE_RECORD_MODE", mode);
    auto started = webshell::spawn({.program = testing::record_child(),
                                    .arguments = std::move(arguments),
                                    .working_directory = directory,
                                    .environment = std::move(environment)});
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a constructor. On failure
    // child stays default-constructed, and record() times out to null.
    EXPECT_TRUE(started) << started.error().message;
    if (started) {
      child = std::move(*started);
    }
  }
  // Polls for up to 30 seconds and gives null if the record never appears.
  nlohmann::json record() { return testing::wait_for_record(record_path); }

  TempDir dir;
  fs::path record_path = dir.path() / "record.json";
  // Declared last, so it is destroyed first, which kills the child before dir removes the
  // directory the child may be running in.
  webshell::ChildProcess child;
};

// Each case is checked twice: the exact text against the table, then the round trip through
// CommandLineToArgvW. For "a trailing backslash with a space", the quotes are needed for the
// space, and the final backslash is doubled so the closing quote is not read as escaped.
TEST(CommandLine, QuotesEachArgumentSoThatItIsReadBackUnchanged) {
  for (const auto& [name, argument, written] : kQuotingCases) {
    std::wstring quoted = webshell::win32::quote_argument(to_wide(argument));
    EXPECT_EQ(to_utf8(quoted), written) << name;
    // Read back as the system reads a command line, after a program name.
    std::wstring line = L"\"C:\\p.exe\" " + quoted;
    // A count of 2 means the program name plus one argument, so the quoted text stayed a single
    // argument.
    int count = 0;
    wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_EQ(count, 2) << name;
    EXPECT_EQ(to_utf8(split[1]), argument) << name;
    // CommandLineToArgvW returns one allocation that LocalFree releases as a whole.
    LocalFree(split);
  }
}

// All table arguments share one command line. The helper's three readings, CommandLineToArgvW, the
// C runtime's argv and the layer's program_arguments, must each give back the same list.
TEST(CommandLine, ReachesARealChildUnchangedThroughBothReaders) {
  std::vector<std::string> arguments;
  for (const auto& testcase : kQuotingCases) {
    arguments.emplace_back(testcase.argument);
  }
  RecordedRun run(arguments, webshell::current_environment(), fs::current_path());
  auto record = run.record();
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(argv_of(record, "argv"), arguments);
  EXPECT_EQ(argv_of(record, "crt_argv"), arguments);
  EXPECT_EQ(argv_of(record, "layer_argv"), arguments);
}

// C:\p.exe need not exist: the error is about the NUL, so spawn checks the line before it tries to
// start anything.
TEST(CommandLine, RefusesWhatCannotBePassed) {
  using std::string_literals::operator""s;
  // The s suffix keeps the embedded NUL; built from a plain literal, the string would stop at "a".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a\0b"s}, "the command line of C:\\p.exe holds a NUL character"},
  };
  for (const auto& [arguments, error] : cases) {
    auto started = webshell::spawn({.program = "C:\\p.exe", .arguments = arguments});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, error);
  }
  auto quoted = webshell::win32::command_line(L"C:\\a\"b.exe", {});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message, "the program path C:\\a\"b.exe holds a quote");
}

// Names are compared in upper case: '_' (0x5F) sorts after 'Z' (0x5A) but before 'a' (0x61), so
// "_x" follows "b". '=' (0x3D) sorts below every letter, so "=C:" comes first. Of "Path" and
// "PATH", the later entry's spelling and value are kept.
TEST(EnvironmentBlock, IsSortedWithoutRegardToCaseAndTheLastOfANameWins) {
  struct Case {
    std::string_view name;
    webshell::Environment environment;
    std::vector<std::string> block;
  };
  const Case cases[] = {
      {"sorted by upper case, so '_' comes after letters",
       {{"b", "1"}, {"_x", "2"}, {"A", "3"}, {"a1", "4"}},
       {"A=3", "a1=4", "b=1", "_x=2"}},
      {"names that differ in case are one variable",
       {{"Path", "C:\\old"}, {"X", "1"}, {"PATH", "C:\\new"}},
       {"PATH=C:\\new", "X=1"}},
      {"a drive's directory comes first", {{"A", "1"}, {"=C:", "C:\\w"}}, {"=C:=C:\\w", "A=1"}},
      {"values keep '=' and non-ASCII text", {{"K", "a=b=ü"}}, {"K=a=b=ü"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& [name, environment, expected] : cases) {
    auto block = webshell::win32::environment_block(environment);
    ASSERT_TRUE(block) << name << ": " << block.error().message;
    // Every block, even the empty one, ends in two NULs. In the empty case the first character is
    // already NUL, so the walk below collects nothing.
    ASSERT_GE(block->size(), 2u) << name;
    EXPECT_EQ(block->substr(block->size() - 2), std::wstring(2, L'\0')) << name;
    std::vector<std::string> entries;
    // Each step skips an entry and its terminator, and stops at the empty entry that ends the
    // block.
    for (const wchar_t* entry = block->c_str(); *entry != L'\0'; entry += wcslen(entry) + 1) {
      entries.push_back(to_utf8(entry));
    }
    EXPECT_EQ(entries, expected) << name;
  }
}

// An entry is read back by splitting at '=' after the name, so a name "A=B" would come back as
// variable A with value "B=x". A NUL in a value would end the entry early.
TEST(EnvironmentBlock, RefusesNamesAndValuesThatWouldCorruptIt) {
  using std::string_literals::operator""s;
  const std::pair<webshell::Environment, std::string> cases[] = {
      {{{"", "x"}}, "the environment variable name \"\" is not valid"},
      {{{"A=B", "x"}}, "the environment variable name \"A=B\" is not valid"},
      {{{"A", "x\0y"s}}, "the environment variable A holds a NUL character"},
  };
  for (const auto& [environment, error] : cases) {
    auto block = webshell::win32::environment_block(environment);
    ASSERT_FALSE(block) << error;
    EXPECT_EQ(block.error().message, error);
  }
}

// Setting "PATH" replaces the "Path" entry instead of adding a second one. The result holds the
// variable once, under the new spelling.
TEST(SetVariable, TreatsNamesThatDifferInCaseAsOne) {
  webshell::Environment env{{"Path", "C:\\Windows"}, {"A", "1"}};
  webshell::set_variable(env, "PATH", "C:\\ffmpeg;C:\\Windows");
  EXPECT_EQ(env, (webshell::Environment{{"A", "1"}, {"PATH", "C:\\ffmpeg;C:\\Windows"}}));
}

// The child gets exactly env plus the two record variables, not the test's own environment. Sorted
// case-insensitively, they come out as A_UPPER, b_lower, KORVANE_GREETING, KORVANE_RECORD,
// KORVANE_RECORD_MODE, SystemRoot.
TEST(Spawn, GivesTheChildExactlyItsEnvironmentAndDirectory) {
  TempDir work;
  fs::path directory = work.path() / testing::utf8_path("dïr 世界");
  fs::create_directory(directory);
  webshell::Environment env{{"SystemRoot", "C:\\windows"},
                            {"KORVANE_GREETING", "grüße"},
                            {"b_lower", "2"},
                            {"A_UPPER", "1"}};
  RecordedRun run({}, env, directory);
  auto record = run.record();
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record.at("cwd").get<std::string>(), to_utf8(directory.wstring()));
  // In the order the block gave, which the system keeps. Wine appends its loader's variables
  // and SystemDrive to every process's block; Windows adds nothing.
  auto environment = record.at("environment").get<std::vector<std::string>>();
  std::erase_if(environment, [](const std::string& entry) {
    return entry.starts_with("WINE") || entry.starts_with("SystemDrive=");
  });
  EXPECT_EQ(environment,
            (std::vector<std::string>{"A_UPPER=1", "b_lower=2", "KORVANE_GREETING=grüße",
                                      "KORVANE_RECORD=" + to_utf8(run.record_path.wstring()),
                                      "KORVANE_RECORD_MODE=record", "SystemRoot=C:\\windows"}));
  // No KORVANE_RECORD_EXIT is set, so the helper parses an empty string with wcstoul, gets 0 and
  // exits with code 0.
  auto status = run.child.wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->describe(), "exit code: 0");
}

TEST(Spawn, PassesOnlyTheStandardHandles) {
  // An inheritable handle of the shell's, as another thread may hold one at the moment of a
  // start: the child must not get it, while its three standard handles are usable.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // Manual-reset and created signalled, so a zero-timeout wait on an inherited copy succeeds at
  // once.
  webshell::win32::UniqueHandle event(CreateEventW(&inheritable, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event.valid());
  webshell::Environment env = webshell::current_environment();
  webshell::set_variable(env, "KORVANE_RECORD_STRAY_HANDLE",
                         std::to_string(reinterpret_cast<std::uintptr_t>(event.get())));
  TempDir work;
  RecordedRun run({}, env, work.path());
  auto record = run.record();
  ASSERT_FALSE(record.is_null());
  EXPECT_FALSE(record.at("stray_handle_inherited").get<bool>());
  // All three standard handles must be present and of a known file type in the child.
  EXPECT_EQ(record.at("standard_handles"), nlohmann::json::parse("[true, true, true]"));
  ASSERT_TRUE(run.child.wait());
}

// The helper parses the code with wcstoul in base 0, so "0xC0000005" becomes 3221225477.
// describe() shows a code this large in lower-case hex, and 7 in decimal.
TEST(ChildProcess, ReportsTheExitCodeAndKeepsItWhenMoved) {
  for (const auto& [code, text] : {std::pair<std::string, std::string>{"7", "exit code: 7"},
                                   {"0xC0000005", "exit code: 0xc0000005"}}) {
    webshell::Environment env = webshell::current_environment();
    webshell::set_variable(env, "KORVANE_RECORD_EXIT", code);
    RecordedRun run({}, env, fs::current_path());
    ASSERT_TRUE(run.child.wait());
    // The status is collected before the move, so try_wait on the new owner must return that
    // stored status; an empty optional would mean it was lost in the move.
    webshell::ChildProcess moved(std::move(run.child));
    auto status = moved.try_wait();
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->describe(), text);
  }
}

// In "linger" the helper sleeps forever once its record is written, so a present record means the
// child is running and try_wait returns an empty optional. kill() then ends it with exit code 1,
// and a second kill on the ended child must still succeed.
TEST(ChildProcess, RunsUntilKilledAndMayBeKilledAgain) {
  RecordedRun run({}, webshell::current_environment(), fs::current_path(), "linger");
  ASSERT_FALSE(run.record().is_null());
  auto running = run.child.try_wait();
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(run.child.kill());
  auto status = run.child.wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->describe(), "exit code: 1");
  EXPECT_TRUE(run.child.kill());
}

// Opens a process by id to see it end; the caller must know the id is still its own.
webshell::win32::UniqueHandle watch_process(int pid) {
  // Only SYNCHRONIZE access is asked for, which is enough for WaitForSingleObject.
  return webshell::win32::UniqueHandle(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
}

// The handle is opened while run still owns the child. Leaving the scope destroys run, and a
// zero-timeout wait afterwards must find the process already ended.
TEST(ChildProcess, IsKilledWhenItsOwnerLetsGo) {
  webshell::win32::UniqueHandle process;
  {
    RecordedRun run({}, webshell::current_environment(), fs::current_path(), "linger");
    ASSERT_FALSE(run.record().is_null());
    process = watch_process(run.child.pid());
    ASSERT_TRUE(process.valid());
  }
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
}

// A shell killed outright runs no clean-up of its own: only the job object, closed by the
// system with the shell's last handle, can take its service along.
TEST(ChildProcess, DiesWithAShellThatIsKilled) {
  // The shell is the helper in "spawn" mode: through spawn it starts a second copy in "linger"
  // mode as its service, then writes its own record and sleeps.
  TempDir dir;
  fs::path shell_record = dir.path() / "shell.json";
  fs::path service_record = dir.path() / "service.json";
  webshell::Environment env = webshell::current_environment();
  webshell::set_variable(env, "KORVANE_RECORD", to_utf8(shell_record.wstring()));
  webshell::set_variable(env, "KORVANE_RECORD_GRANDCHILD", to_utf8(service_record.wstring()));
  webshell::set_variable(env, "KORVANE_RECORD_MODE", "spawn");
  auto block = webshell::win32::environment_block(env);
  ASSERT_TRUE(block);
  // The shell is started without the layer, so that nothing but its own job ties the service.
  std::wstring program = testing::record_child().wstring();
  std::wstring line = L"\"" + program + L"\"";
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION started{};
  // Handles are not inherited. CREATE_UNICODE_ENVIRONMENT is needed because the block is wide
  // characters; without it the system reads the block as ANSI text.
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT, block->data(), nullptr, &startup,
                             &started));
  webshell::win32::UniqueHandle shell(started.hProcess);
  webshell::win32::UniqueHandle thread(started.hThread);

  auto service = testing::wait_for_record(service_record);
  ASSERT_FALSE(service.is_null());
  // The shell writes its record only after spawn succeeded, so both records together mean the
  // service runs under the shell.
  ASSERT_FALSE(testing::wait_for_record(shell_record).is_null());
  // The service lingers until the shell has been killed, so its id is still its own here.
  auto service_process = watch_process(service.at("pid").get<int>());
  ASSERT_TRUE(service_process.valid());
  // The service must still be running before the kill, so that the 30-second wait afterwards shows
  // the kill is what ended it.
  EXPECT_EQ(WaitForSingleObject(service_process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_TRUE(TerminateProcess(shell.get(), 9));
  EXPECT_EQ(WaitForSingleObject(service_process.get(), 30'000), WAIT_OBJECT_0);
}

TEST(ChildProcess, ReportsAProgramThatCannotStart) {
  TempDir dir;
  // A path in a fresh, empty directory, so the program cannot exist and the error is the one for a
  // missing file.
  auto started = webshell::spawn({.program = dir.path() / "python.exe"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "No such file or directory");
}

}  // namespace
}  // namespace korvane
