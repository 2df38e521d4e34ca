#include "foundation/log.h"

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

deflog_t set_rotlog_def(const std::string& file, size_t max_size, size_t max_files) {
  static deflog_t pdeflog;
  if (!pdeflog) {
    auto main_log = spdlog::rotating_logger_mt("Ostrid", file, max_size, max_files);
    std::shared_ptr<spdlog::logger> x_log;
    try {
      x_log = spdlog::rotating_logger_mt("OstridX", file + "X", max_size, max_files);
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
    plog = spdlog::rotating_logger_mt(name, file, 67108864, 3);
  }
  return plog;
}
