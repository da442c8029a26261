#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webshell/error.h"
#include "webshell/process.h"

namespace webshell::win32 {

// One argument written so that CommandLineToArgvW and the C runtime read it back unchanged:
// quoted when empty or when it holds white space or a quote, with the backslashes before a
// quote (and before the closing quote) doubled.
std::wstring quote_argument(std::wstring_view argument);

// The command line CreateProcessW takes: the program in plain quotes (the first word is read by
// rules of its own, without backslash escapes), then each argument quoted as above. Fails for
// text that cannot be passed at all: a NUL anywhere, or a quote in the program's path.
Result<std::wstring> command_line(std::wstring_view program,
                                  const std::vector<std::wstring>& arguments);

// The block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: "name=value" entries, each
// closed by a NUL, sorted by name without regard to case as Windows requires, and a final NUL.
// Of two entries whose names differ only in case, the later wins, as it would in a process's
// own environment. Fails for a name that is empty or holds '=' after its first character, or
// text with a NUL, which would corrupt the block.
Result<std::wstring> environment_block(const Environment& environment);

}  // namespace webshell::win32
