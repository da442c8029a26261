#pragma once

#include <string>
#include <string_view>

namespace webshell::win32 {

// The layer speaks UTF-8; Windows speaks UTF-16. These convert at the boundary, and only there.
// Text that is not valid in its encoding is converted with replacement characters.
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// Ordinal comparison after the system's own upper-casing: how Windows compares the names of
// files and environment variables. Negative, zero or positive, as for strcmp.
int compare_ignoring_case(std::wstring_view a, std::wstring_view b);

// The reason for a Windows error code, in the same words the C library uses on Linux for the
// same condition ("No such file or directory"), so that a message reads alike on both; codes
// without such a counterpart get the system's own text.
std::string error_text(unsigned long code);

// The text with every web address in it ("http://" or "https://" up to the next white space,
// less a trailing full stop, comma or closing bracket) marked as a task dialog's link,
// <a href="address">address</a>, so the operator can follow it from the dialog.
std::wstring with_links(std::wstring_view text);

}  // namespace webshell::win32
