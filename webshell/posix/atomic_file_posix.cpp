#include "webshell/atomic_file.h"
#include "webshell/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace webshell {

namespace {

constexpr std::string_view kWriteFailed = "could not write {}: {}";

Result<> failed(const std::filesystem::path& path, int error_number) {
  return fail(
      fmt::format(fmt::runtime(kWriteFailed), path.string(), system_error_text(error_number)));
}

// Owns the temporary file until it has been renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string name) : name_(std::move(name)) {
    fd_ = mkostemp(name_.data(), O_CLOEXEC);
    if (fd_ >= 0) {
      give_umask_mode(fd_);
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
    if (!kept_) {
      unlink(name_.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int close_now() {
    int result = close(fd_);
    fd_ = -1;
    return result;
  }
  void keep() { kept_ = true; }

 private:
  std::string name_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

void give_umask_mode(int fd) {
  // The kernel tells the umask without changing it; setting and restoring it is the fallback.
  mode_t mask = 0;
  bool known = false;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) {
      mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      known = true;
      break;
    }
  }
  if (!known) {
    mask = umask(022);
    umask(mask);
  }
  (void)fchmod(fd, 0666 & ~mask);
}

Result<> replace_file(const std::filesystem::path& path, std::string_view content) {
  TemporaryFile temporary(path.string() + ".XXXXXX");
  if (!temporary.opened()) {
    return failed(path, errno);
  }
  while (!content.empty()) {
    ssize_t written = write(temporary.fd(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failed(path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // Without the flush a crash soon after the rename can leave an empty file behind it.
  if (fsync(temporary.fd()) != 0 || temporary.close_now() != 0) {
    return failed(path, errno);
  }
  if (std::rename(temporary.name().c_str(), path.c_str()) != 0) {
    return failed(path, errno);
  }
  temporary.keep();
  // Make the rename itself durable; the new file is complete either way.
  std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
  if (int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return {};
}

}  // namespace webshell
