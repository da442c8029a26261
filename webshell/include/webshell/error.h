#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace webshell {

// The one error type of the layer: a sentence that can be shown to a person as it is.
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Describes errno the way the C library does ("No such file or directory").
std::string system_error_text(int error_number);

// Stops the process for a condition that cannot happen with resolved inputs.
[[noreturn]] void fatal(std::string_view message);

}  // namespace webshell
