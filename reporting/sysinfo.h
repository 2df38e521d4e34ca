// The system report ("sysinfo"), the image report's input file and the
// machine-info checksum request: the pieces the daemon's report members use,
// open for tests.
#pragma once

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <boost/algorithm/string/trim.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fileutil.h"

namespace tarn {

// Fills a struct sysinfo; the overload a test's own record type replaces
// (found by argument-dependent lookup).
inline int sysinfo_call(struct sysinfo& info) { return ::sysinfo(&info); }

// Bytes free (f_bsize x f_bfree) and in all (f_bsize x f_blocks) on the file
// system of `path`; -1 each when statvfs fails.
std::pair<int64_t, int64_t> docker_disk_bytes(const std::string& path);

// The "sysinfo" body: disk bytes of `docker_dir`, the memory and uptime of
// the record (filled here), the host port range when its first port is
// positive, and "public_ipaddr" from the file `ipaddr_file` when its whole
// text is 4 to 31 characters long (trimmed).
template <class Rec, class L>
nlohmann::json gather_sys_info(std::pair<int, int> range, Rec& info, const L& log,
                               const std::string& ipaddr_file = "/var/lib/tarnix_ostrid/host_ipaddr",
                               const std::string& docker_dir = "/var/lib/docker") {
  nlohmann::json body = nlohmann::json::object();
  auto [avail, total] = docker_disk_bytes(docker_dir);
  body["disk_avail_space"] = avail;
  body["disk_total_space"] = total;
  const int rc = sysinfo_call(info);
  if (rc != 0) {
    log->error("error: exec(sys_info)  sysinfo(.) returned {} ", rc);
    return body;
  }
  body["totalram"] = static_cast<uint64_t>(info.totalram);
  body["freeram"] = static_cast<uint64_t>(info.freeram);
  body["uptime"] = static_cast<int64_t>(info.uptime);
  if (range.first > 0) {
    body["direct_port_start"] = range.first;
    body["direct_port_count"] = range.second - range.first + 1;
  }
  const std::string ip = ::file_to_string(ipaddr_file);
  if (ip.size() >= 4 && ip.size() <= 31) body["public_ipaddr"] = boost::algorithm::trim_copy(ip);
  log->info("sys_info  avail: {}   total: {}  sys.totalram: {}  port_range: {}-{}  public_ipaddr: {}", avail, total,
            static_cast<uint64_t>(info.totalram), range.first, range.second, ip);
  return body;
}

// The argument vector of the checksum request (a GET with the body on
// standard input and no content type), bounded.
std::vector<std::string> checksum_request_argv(const std::string& web_base, const std::string& digest);

// The request's body: {"machine_api_key": id}, compact.
std::string checksum_request_body(const std::string& machine_id);

// The remote checksum from the answer, when it is a JSON object whose
// "checksum" is a string.
std::optional<std::string> checksum_from_answer(const std::string& answer);

}  // namespace tarn
