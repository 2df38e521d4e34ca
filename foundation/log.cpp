#include "foundation/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>

namespace tarn::logdetail {

std::mutex& delivery_mutex() {
  static std::mutex m;
  return m;
}

namespace {
void prepare() { delivery_mutex().lock(); }
void release() { delivery_mutex().unlock(); }
}  // namespace

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(prepare, release, release); });
}

}  // namespace tarn::logdetail

std::shared_ptr<spdlog::logger> get_console() {
  static std::shared_ptr<spdlog::logger> pconsole = [] {
    auto existing = spdlog::get("console");
    if (existing) return existing;
    return spdlog::stdout_color_mt("console");
  }();
  return pconsole;
}

deflog_t& get_deflog() {
  static deflog_t pdeflog = [] {
    tarn::logdetail::install_fork_handlers();
    return std::make_shared<pid_logger<spdlog::logger>>(
        std::vector<std::shared_ptr<spdlog::logger>>{get_console()});
  }();
  return pdeflog;
}

namespace {

// The library opens its files without close-on-exec, at start and at every
// rotation; a program started meanwhile would keep a rotated-away file (and
// its space) for as long as it runs. A rotation happens inside a delivery,
// under the mutex that fork() waits for, so no forked child sees the file
// before it is marked.
spdlog::file_event_handlers close_on_exec() {
  spdlog::file_event_handlers h;
  h.after_open = [](const spdlog::filename_t&, std::FILE* f) {
    const int fd = f ? ::fileno(f) : -1;
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  };
  return h;
}

}  // namespace

deflog_t set_rotlog_def(const std::string& file, size_t max_size, size_t max_files) {
  static deflog_t pdeflog;
  if (!pdeflog) {
    auto main_log = spdlog::rotating_logger_mt("Ostrid", file, max_size, max_files, false, close_on_exec());
    std::shared_ptr<spdlog::logger> x_log;
    try {
      x_log = spdlog::rotating_logger_mt("OstridX", file + "X", max_size, max_files, false, close_on_exec());
    } catch (...) {
      spdlog::drop("Ostrid");
      throw;
    }
    main_log->set_level(spdlog::level::info);
    x_log->set_level(spdlog::level::trace);
    pdeflog = std::make_shared<pid_logger<spdlog::logger>>(
        std::vector<std::shared_ptr<spdlog::logger>>{main_log, x_log});
  }
  auto& handle = get_deflog();
  std::lock_guard<std::mutex> g(tarn::logdetail::delivery_mutex());
  handle = pdeflog;
  return pdeflog;
}

std::shared_ptr<spdlog::logger> get_rotlog(std::string name, const std::string& file) {
  static std::shared_ptr<spdlog::logger> plog;
  if (!plog) {
    std::printf("starting log: %s %s \n", name.c_str(), file.c_str());
    plog = spdlog::rotating_logger_mt(name, file, 67108864, 3, false, close_on_exec());
  }
  return plog;
}
