// The per-instance output stream: every piece goes to the instance's log
// file under instance_extra_logs/, and at most one piece per second goes on
// to the controller as "docker_output2".
//
// The function keeps no state of its own (the caller passes the time of its
// last accepted piece), so copies of it may run on any thread and in forked
// children, where `send` hands the message to the socket pair.
#include <chrono>
#include <ctime>
#include <thread>

#include "daemon/Ostrid.h"
#include "foundation/capped_log.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "instances/stream.h"

namespace tarn {
namespace {

// One record in one write, so records of concurrent calls never mix inside.
// Only root reads an instance's log: a file an earlier release made readable
// to all is made private at its next record. A renter's output can be
// endless: the log keeps the newest records within its bound.
void append_record(const std::string& path, double now, const std::string& text) {
  std::time_t secs = static_cast<std::time_t>(now);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::size_t len = std::strftime(stamp, sizeof stamp, "%F %T UTC: ", &tm);
  std::string record(stamp, len);
  record += text;
  append_capped(path, record, kInstanceLogBytes, 0600);
}

}  // namespace

stream_f Ostrid::get_stream_f(const std::string& name) {
  Ostrid* self = this;
  // Only a checked name becomes a file name; another one is still forwarded.
  const bool file_ok = is_instance_name(name);
  if (!file_ok) get_deflog()->warn("rejected instance name {}: its output goes to no log file", name);
  const std::string path = file_ok ? wd_path("instance_extra_logs/" + name) : std::string();
  return [self, name, path](const std::string& text, double last_accepted) -> bool {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    get_deflog()->debug("streaming {}{}  {}: {}", now, last_accepted, name, text);
    if (!path.empty()) append_record(path, now, text);
    if (now - last_accepted < 1.0) return false;
    self->sendmsg("docker_output2", {{"container_name", name}, {"docker_msg", text}});
    return true;
  };
}

}  // namespace tarn
