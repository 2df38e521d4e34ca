// Process-wide logging front end. Every line carries the process id, because
// forked children write into the same console or files as the daemon.
//
// Outside text (command output, controller messages) must go through the
// one-text form or as an argument: it is never used as a format string, so
// braces in it print as they are.
#pragma once

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn::logdetail {
// Held around every delivery, and across fork() by an atfork handler, so a
// child forked while another thread logs never inherits a locked sink.
std::mutex& delivery_mutex();
void install_fork_handlers();
}  // namespace tarn::logdetail

template <class L>
class pid_logger {
 public:
  explicit pid_logger(std::vector<std::shared_ptr<L>> list) : loggers(std::move(list)) {}

  // One text: logged verbatim.
  template <class S>
  void trace(const S& text) const { text_(spdlog::level::trace, "P{} {}", text, false); }
  template <class S>
  void debug(const S& text) const { text_(spdlog::level::debug, "P{} {}", text, false); }
  template <class S>
  void info(const S& text) const { text_(spdlog::level::info, "P{}  {}", text, true); }
  template <class S>
  void warn(const S& text) const { text_(spdlog::level::warn, "P{}  {}", text, true); }
  template <class S>
  void error(const S& text) const { text_(spdlog::level::err, "P{} {}", text, true); }

  // A format of the program's own and its arguments ("{}" takes the next one).
  template <class A1, class... Args>
  void trace(const char* format, const A1& a1, const Args&... args) const {
    fmt_(spdlog::level::trace, "P{} ", format, false, a1, args...);
  }
  template <class A1, class... Args>
  void debug(const char* format, const A1& a1, const Args&... args) const {
    fmt_(spdlog::level::debug, "P{} ", format, false, a1, args...);
  }
  template <class A1, class... Args>
  void info(const char* format, const A1& a1, const Args&... args) const {
    fmt_(spdlog::level::info, "P{}  ", format, true, a1, args...);
  }
  template <class A1, class... Args>
  void warn(const char* format, const A1& a1, const Args&... args) const {
    fmt_(spdlog::level::warn, "P{}  ", format, true, a1, args...);
  }
  template <class A1, class... Args>
  void error(const char* format, const A1& a1, const Args&... args) const {
    fmt_(spdlog::level::err, "P{} ", format, true, a1, args...);
  }

  std::vector<std::shared_ptr<L>> loggers;

 private:
  template <class S>
  void text_(spdlog::level::level_enum lvl, const char* format, const S& text, bool flush) const {
    std::lock_guard<std::mutex> g(tarn::logdetail::delivery_mutex());
    for (const auto& l : loggers) l->log(lvl, fmt::runtime(format), ::getpid(), as_view(text));
    if (flush) flush_all_();
  }

  template <class... Args>
  void fmt_(spdlog::level::level_enum lvl, const char* prefix, const char* format, bool flush,
            const Args&... args) const {
    std::string f = std::string(prefix) + (format ? format : "");
    std::lock_guard<std::mutex> g(tarn::logdetail::delivery_mutex());
    for (const auto& l : loggers) l->log(lvl, fmt::runtime(f), ::getpid(), args...);
    if (flush) flush_all_();
  }

  void flush_all_() const {
    for (const auto& l : loggers) l->flush();
  }

  template <class S>
  static auto as_view(const S& s) {
    if constexpr (std::is_array_v<S>)
      return fmt::string_view(s);
    else if constexpr (std::is_pointer_v<S>)
      return fmt::string_view(s ? s : "");
    else
      return fmt::string_view(s);
  }
};

using deflog_t = std::shared_ptr<pid_logger<spdlog::logger>>;

// A holder of the address of a logger handle that logs like the handle itself.
template <class H>
class debug_logger {
 public:
  explicit debug_logger(H* handle) : h_(handle) {}
  explicit operator bool() const { return h_ && *h_; }
  template <class... A> void trace(const A&... a) const { if (*this) (*h_)->trace(a...); }
  template <class... A> void debug(const A&... a) const { if (*this) (*h_)->debug(a...); }
  template <class... A> void info(const A&... a) const { if (*this) (*h_)->info(a...); }
  template <class... A> void warn(const A&... a) const { if (*this) (*h_)->warn(a...); }
  template <class... A> void error(const A&... a) const { if (*this) (*h_)->error(a...); }

 private:
  H* h_;
};

// The coloured console logger "console" (thread-safe sink), made on first use.
std::shared_ptr<spdlog::logger> get_console();

// The default handle: the console at first, the rotating pair once
// set_rotlog_def has run.
deflog_t& get_deflog();

// Makes the rotating pair "Ostrid" (info, `file`) and "OstridX" (trace,
// `file` + "X") and points the default handle at them. Throws when the files
// cannot be opened; the handle is then unchanged.
deflog_t set_rotlog_def(const std::string& file, size_t max_size = 67108864, size_t max_files = 3);

// One rotating logger, made on the first call; later calls return it.
std::shared_ptr<spdlog::logger> get_rotlog(std::string name, const std::string& file);
