// The system report, the image report and the machine-info checksum.
#include "reporting/sysinfo.h"

#include "daemon/Ostrid.h"
#include "foundation/exec.h"
#include "foundation/log.h"

namespace tarn {

std::pair<int64_t, int64_t> docker_disk_bytes(const std::string& path) {
  struct statvfs st {};
  // Each factor is widened to int64_t before multiplying, so 4096-byte blocks times 1,000,000 free
  // blocks give 4,096,000,000; f_bfree also counts blocks kept for the superuser.
  if (::statvfs(path.c_str(), &st) != 0) return {-1, -1};
  return {static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_bfree),
          static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_blocks)};
}

std::vector<std::string> checksum_request_argv(const std::string& web_base, const std::string& digest) {
  // "-s" keeps progress output off standard output, so what pipe_exec returns is only the server's
  // answer, which checksum_from_answer parses.
  return {"curl",
          "-s",
          "-X",
          "GET",
          web_base + "/api/v0/daemon/files/checksum/?filename=send_mach_info.py&checksum_sha256=" + digest,
          "-H",
          "Content-Type:",
          "--data-binary",
          "@-",
          "--connect-timeout",
          "10",
          "--max-time",
          "30"};
}

std::string checksum_request_body(const std::string& machine_id) {
  // Sent on curl's standard input, which "--data-binary @-" reads as the request body.
  return nlohmann::json{{"machine_api_key", machine_id}}.dump();
}

std::optional<std::string> checksum_from_answer(const std::string& answer) {
  if (answer.empty()) return std::nullopt;
  // Parsing with exceptions off turns malformed text into a discarded value, which fails is_object
  // below instead of throwing.
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("checksum");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool Ostrid::send_sys_info() {
  try {
    // The figures are kept on the daemon; gather_sys_info reads the file system again for the body
    // it sends.
    auto [avail, total] = docker_disk_bytes("/var/lib/docker");
    docker_free_bytes_ = avail;
    docker_total_bytes_ = total;
    // The host address file is taken from the daemon's state directory, not the header's default
    // path.
    nlohmann::json body =
        gather_sys_info(std::make_pair(port_first_, port_last_), sys_info_, get_deflog(), state_path("host_ipaddr"));
    return sendmsg("sysinfo", body);
  } catch (...) {
    // Any exception, from gathering or sending, makes the report count as not sent.
    get_deflog()->error("[476] send_something exception(unknown): ");
    return false;
  }
}

bool Ostrid::SendImgList2() {
  try {
    const std::string file = diagnostic_path("ostrid_imglist2.json");
    // A round trip through the parser stores the inspection text as compact JSON; text that does
    // not parse throws and ends in the handler below.
    const std::string text = nlohmann::json::parse(local_img_inspect_).dump();
    // When the file cannot be written the script is not run and nothing is sent.
    if (!tarn::string_to_file(text, file)) return true;
    // Image labels are renter text: they reach the script on its standard
    // input, never through a shell.
    const char* argv[] = {script_path_.c_str(), "-c", "ImgList2", nullptr};
    deflog_t& log = get_deflog();
    const std::string out = pipe_exec(script_path_.c_str(), argv, text, log);
    // The script's output must be JSON, or the parse throws and no message goes out.
    sendmsg("ImgList2", nlohmann::json::parse(out));
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("exception SendImgList2: ") + e.what());
  } catch (...) {
    get_deflog()->error("exception(unknown) SendImgList2: ");
  }
  // True on every path, so a caller cannot tell a failed report from a sent one.
  return true;
}

void Ostrid::VerifySendMachInfo() {
  try {
    const std::string digest = hash_file(state_path("send_mach_info.py"));
    get_deflog()->info("VerifySendMachInfo local hash {}", digest);
    get_deflog()->info("VerifySendMachInfo calling web server for remote checksum");
    const auto argv = checksum_request_argv(webserver_base_, digest);
    std::vector<const char*> cargv;
    // The pointers borrow the strings of argv, which must outlive pipe_exec; the trailing null
    // ends the list as exec expects.
    for (const auto& a : argv) cargv.push_back(a.c_str());
    cargv.push_back(nullptr);
    deflog_t& log = get_deflog();
    // The body travels on standard input, matching the "@-" in the arguments.
    const std::string out = pipe_exec("curl", cargv.data(), checksum_request_body(machine_id_), log);
    // Logged only: nothing compares it or acts on it.
    if (auto sum = checksum_from_answer(out))
      get_deflog()->info("Extracted checksum: '{}'", *sum);
    else
      get_deflog()->info("VerifySendMachInfo: received null response, skipping checksum verification");
  } catch (...) {
  }
}

}  // namespace tarn
