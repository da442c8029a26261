#pragma once

// The files of a download under way. The data goes to a hidden temporary file beside the file
// the user chose, and is moved over it only once complete; what is unfinished when the shell
// ends is removed, with whatever the engine keeps beside it, so nothing partial stays.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace webshell {

// The longest name a folder holds, in bytes (on Windows in UTF-16 units, which a UTF-8 name
// never has fewer bytes than).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// ".<name>.<unique>.part" beside target, where <name> is as much of the target's name as
// leaves room for the engine's own suffix (engine_suffix bytes, which it appends while it
// writes), cut at a character's boundary. Any name the user may save gets one.
std::filesystem::path download_temporary_path(const std::filesystem::path& target,
                                              std::string_view unique,
                                              std::size_t engine_suffix);

// The temporary files of downloads still under way.
class UnfinishedDownloads {
 public:
  // engine_suffix: what the engine appends to the file while it writes ("" for none).
  explicit UnfinishedDownloads(std::string engine_suffix)
      : engine_suffix_(std::move(engine_suffix)) {}

  void add(const std::filesystem::path& temporary) { paths_.insert(temporary); }
  // Complete, and moved into place: nothing to remove.
  void settle(const std::filesystem::path& temporary) { paths_.erase(temporary); }
  // Removes the file and the engine's beside it, quietly.
  void remove(const std::filesystem::path& temporary);
  // At exit, once the engine has been told to stop every download.
  void remove_all();
  bool empty() const { return paths_.empty(); }

 private:
  std::string engine_suffix_;
  std::set<std::filesystem::path> paths_;
};

}  // namespace webshell
