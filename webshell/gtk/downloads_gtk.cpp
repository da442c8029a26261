// Downloads: never silent, never destructive. Each one the policy allows asks the user where
// to save it (the dialog's own overwrite question is the only way an existing file is
// replaced); the data goes to a fresh temporary file beside the target (download_files.h) and
// is renamed over it only once complete, so an interrupted download leaves no half file under
// the real name. The shell's exit cancels what is under way and removes its files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "backend_gtk.h"
#include "webshell/atomic_file.h"
#include "webshell/download_files.h"
#include "webshell/posix.h"

namespace webshell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr auto kDialogTitle = "Save Download";
constexpr auto kNoTemporary = "could not create a file beside {}: {}";
constexpr auto kRenameFailed = "could not move the download to {}: {}";

struct DownloadJob;

// Downloads under way, cancelled by the shell's exit.
std::set<DownloadJob*>& under_way() {
  static std::set<DownloadJob*> jobs;
  return jobs;
}

struct DownloadJob {
  GtkBackend* backend = nullptr;
  WebKitDownload* download = nullptr;  // owns the job
  DownloadRequest request;
  fs::path temporary;  // empty until the user has chosen
  fs::path target;
  bool settled = false;  // finished, failed or cancelled

  DownloadJob(GtkBackend* backend, WebKitDownload* download)
      : backend(backend), download(download) {
    under_way().insert(this);
  }
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;
  ~DownloadJob() { under_way().erase(this); }
};

std::string without_directories(const char* suggested) {
  std::string name = suggested != nullptr ? fs::path(suggested).filename().string() : "";
  if (name.empty() || name == "." || name == "..") {
    return "download";
  }
  return name;
}

fs::path download_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder != nullptr ? fs::path(folder) : fs::path(g_get_home_dir());
}

// The engine writes a download to its destination with this appended, and renames it only
// once the data is complete.
constexpr std::string_view kEngineSuffix = ".wkdownload";

UnfinishedDownloads& unfinished() {
  static UnfinishedDownloads files{std::string(kEngineSuffix)};
  return files;
}

void remove_quietly(const fs::path& path) {
  unfinished().remove(path);
}

// A new, empty temporary file in the target's folder.
Result<fs::path> make_temporary(const fs::path& target) {
  std::string pattern = download_temporary_path(target, "XXXXXX", kEngineSuffix.size()).string();
  int fd = mkstemps(pattern.data(), 5);
  if (fd < 0) {
    return fail(fmt::format(kNoTemporary, target.string(), system_error_text(errno)));
  }
  give_umask_mode(fd);
  close(fd);
  unfinished().add(pattern);
  return fs::path(pattern);
}

void on_finished(WebKitDownload*, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  if (job->settled) {
    return;
  }
  job->settled = true;
  unfinished().settle(job->temporary);
  if (std::rename(job->temporary.c_str(), job->target.c_str()) != 0) {
    std::string message =
        fmt::format(kRenameFailed, job->target.string(), system_error_text(errno));
    remove_quietly(job->temporary);
    job->backend->host().backend_download_failed(job->request, message);
  }
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  if (job->settled) {
    return;
  }
  job->settled = true;
  remove_quietly(job->temporary);
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    job->backend->host().backend_download_failed(job->request, error->message);
  }
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  job->request.suggested_name = without_directories(suggested);
  if (!job->backend->host().backend_download(job->request)) {
    job->settled = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  FileDialog dialog{
      .mode = FileDialog::Mode::kSave,
      .title = kDialogTitle,
      .default_path = download_folder() / job->request.suggested_name,
  };
  // The download waits for the answer (the engine allows deciding later).
  std::shared_ptr<WebKitDownload> held(WEBKIT_DOWNLOAD(g_object_ref(download)),
                                       [](WebKitDownload* held) { g_object_unref(held); });
  job->backend->show_file_dialog(
      job->request.window_label, dialog, [job, held](Result<std::vector<fs::path>> chosen) {
        WebKitDownload* download = held.get();
        if (job->settled) {
          return;
        }
        if (!chosen || chosen->empty()) {
          // Cancelled by the user, or no window to ask in: no file.
          webkit_download_cancel(download);
          return;
        }
        job->target = chosen->front();
        auto temporary = make_temporary(job->target);
        if (!temporary) {
          job->settled = true;
          webkit_download_cancel(download);
          job->backend->host().backend_download_failed(job->request, temporary.error().message);
          return;
        }
        job->temporary = *temporary;
        // The temporary file is ours and empty: the engine may write over it.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, job->temporary.c_str());
      });
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto* job = new DownloadJob(self, download);
  if (NativeWindow* native = self->window_of(webkit_download_get_web_view(download))) {
    job->request.window_label = native->label;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  job->request.url = uri != nullptr ? uri : "";
  // The job lives as long as the download does.
  g_object_set_data_full(G_OBJECT(download), "webshell-download", job,
                         [](gpointer data) { delete static_cast<DownloadJob*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), job);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), job);
}

}  // namespace

void GtkBackend::connect_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
}

void remove_unfinished_downloads() {
  // The engine stops writing first; a download it finished meanwhile would otherwise be renamed
  // to its temporary name after that was removed.
  for (DownloadJob* job : std::set<DownloadJob*>(under_way())) {
    if (!job->settled) {
      job->settled = true;
      webkit_download_cancel(job->download);
    }
  }
  unfinished().remove_all();
}

}  // namespace webshell::gtk
