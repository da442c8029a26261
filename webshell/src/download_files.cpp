/*
 * Names the hidden temporary file a download is written to, and deletes unfinished ones.
 * download_temporary_path builds ".name.unique.part" beside the target, trimming the name so the
 * whole name plus the engine's own suffix fits kMaxFileNameBytes. UnfinishedDownloads keeps a set
 * of such paths; remove deletes one file and its engine-suffixed companion, then forgets the path.
 */
#include "webshell/download_files.h"

#include <fmt/format.h>

namespace webshell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".part";

// The longest start of name that is at most bytes long and ends at a character's boundary.
std::string_view leading(std::string_view name, std::size_t bytes) {
  if (name.size() <= bytes) {
    return name;
  }
  std::size_t end = bytes;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut never splits a character: a
  // two-byte character straddling the limit is dropped whole.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
    --end;
  }
  return name.substr(0, end);
}

}  // namespace

fs::path download_temporary_path(const fs::path& target,
                                 std::string_view unique,
                                 std::size_t engine_suffix) {
  std::u8string utf8 = target.filename().u8string();
  std::string_view name(reinterpret_cast<const char*>(utf8.data()), utf8.size());
  // The two dots, the unique part, ".part" and the engine suffix are fixed. For an 8-byte unique
  // part and no engine suffix that is 15 bytes; when the fixed part is too long, room is 0 and the
  // name is dropped entirely.
  std::size_t fixed = 1 + 1 + unique.size() + kSuffix.size() + engine_suffix;
  std::size_t room = kMaxFileNameBytes > fixed ? kMaxFileNameBytes - fixed : 0;
  std::string temporary = fmt::format(".{}.{}{}", leading(name, room), unique, kSuffix);
  return target.parent_path() /
         fs::path(
             std::u8string(reinterpret_cast<const char8_t*>(temporary.data()), temporary.size()));
}

void UnfinishedDownloads::remove(const fs::path& temporary) {
  if (temporary.empty()) {
    return;
  }
  // Errors are ignored: a file that is already gone does not stop the companion file or the set
  // from being cleared.
  std::error_code ignored;
  fs::remove(temporary, ignored);
  if (!engine_suffix_.empty()) {
    fs::path engine = temporary;
    engine += engine_suffix_;
    fs::remove(engine, ignored);
  }
  paths_.erase(temporary);
}

void UnfinishedDownloads::remove_all() {
  // A copy: remove() erases from the set.
  for (const auto& path : std::set<fs::path>(paths_)) {
    remove(path);
  }
}

}  // namespace webshell
