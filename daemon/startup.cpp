/*
 * Starts the ostrid daemon and runs it until its main loop returns. ostrid_main_ resolves the
 * state root, bounds start-up commands with a ScopedRunLimit, derives installpath and docker_drive
 * from pwd and df output, assembles the configuration, sets up logs, builds Ostrid, checks docker,
 * ignores SIGCHLD, may launch the script updater, calls phone_home and enters run_loop. Each
 * helper above it derives one value from the environment, command output or the configuration and
 * keeps no state.
 */
#include "daemon/startup.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "foundation/CertHelper.h"
#include "foundation/cfg.h"
#include "foundation/delimiter.h"
#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/quote.h"
#include "foundation/strutil.h"
#include "foundation/version.h"

namespace tarn {
namespace {

void flush_all() {
  for (const auto& l : get_deflog()->loggers) l->flush();
}

bool plain_https_address(const std::string& v) {
  if (v.size() <= 8 || v.size() > 2048 || v.compare(0, 8, "https://") != 0) return false;
  for (unsigned char c : v) {
    if (c < 33 || c > 126) return false;
    if (std::strchr("\"$&';<>\\`|(){}*?!#~", c)) return false;
  }
  return true;
}

void print_free(const char* path) {
  std::printf("%lld free on %s\n", static_cast<long long>(GetAvailableSpace(path)), path);
}

}  // namespace

std::string state_root_from_env() {
  const char* v = std::getenv(kStateRootEnv);
  if (!v || v[0] != '/') return kDefaultStateRoot;
  std::string root(v);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string installpath_from_pwd(const std::string& pwd_output) {
  std::string p = pwd_output;
  // Drops the last character whatever it is: "/opt/t\n" gives "/opt/t/", and empty output gives
  // "/".
  if (!p.empty()) p.pop_back();
  return p + "/";
}

std::string docker_drive_from_df(const std::string& df_output) {
  std::string d;
  // Removes every newline, not only the trailing one.
  for (char c : df_output)
    if (c != '\n') d += c;
  return d;
}

conf_t start_config(const std::string& cfg_path, const std::string& installpath, const std::string& docker_drive,
                    int argc, const char* const* argv) {
  conf_t conf = cfg::load(cfg_path);
  // These two keys are set after the file is loaded, so they replace any values from the file, and
  // the command-line arguments then override all of them.
  conf["installpath"] = installpath;
  conf["docker_drive"] = docker_drive;
  cfg::overlay_args(conf, argc, argv);
  return conf;
}

void setup_file_logs(const conf_t& conf) {
  const bool has_file = conf.count("rlogfile") != 0;
  if (!has_file && !conf.count("rloglevel")) return;
  const std::string file = has_file ? conf.at("rlogfile") : std::string();
  // Reached both for rloglevel given alone and for an empty rlogfile.
  if (file.empty()) {
    get_deflog()->error("rloglevel given without an rlogfile: file logs are off, logging to the console");
    return;
  }
  set_rotlog_def(file);
}

std::string object_store_base(const conf_t& conf) {
  auto it = conf.find("object_store_url");
  if (it == conf.end()) return kDefaultObjectStore;
  std::string v = it->second;
  while (!v.empty() && v.back() == '/') v.pop_back();
  if (!plain_https_address(v)) {
    get_deflog()->error("object_store_url {} is not a plain https address; using {}", it->second,
                        kDefaultObjectStore);
    return kDefaultObjectStore;
  }
  return v;
}

std::string updater_command(const std::string& object_store, const std::string& state_root) {
  const std::string script = state_root + "/update_scripts.sh";
  const std::string tmp = script + ".tmp";
  const std::string url = object_store + "/ostrid/scripts/update_scripts.sh";
  const std::string q_tmp = shell_quote(tmp);
  const std::string q_script = shell_quote(script);
  // Removes any stale temporary file, then downloads with curl limited to https, also on
  // redirects, and failing on HTTP errors. Only when curl succeeds and the file is non-empty is it
  // moved over the script, made executable and run; otherwise it is removed and a failure line is
  // printed. Each path is shell-quoted, and the whole text is quoted again as one argument to sh
  // -c.
  const std::string inner = "rm -f " + q_tmp +
                            "; if curl -fsSL --proto =https --proto-redir =https --connect-timeout 10 "
                            "--max-time 300 -o " + q_tmp + " " + shell_quote(url) + " && test -s " + q_tmp +
                            "; then mv " + q_tmp + " " + q_script + " && chmod +x " + q_script + " && " +
                            q_script + "; else rm -f " + q_tmp + "; echo 'update_scripts.sh download failed'; fi";
  return "sudo systemd-run --scope --unit=tarnix_script_updater sh -c " + shell_quote(inner);
}

std::string split_selftest_line() {
  const std::string text = std::string("a b c9399 ") + std::string(kMessageDelimiter);
  auto pieces = split(text, kMessageDelimiter);
  char line[256];
  std::snprintf(line, sizeof line, "%i %i _ %s _ %s \n", static_cast<int>(pieces.size()),
                static_cast<int>(pieces.back().size()), pieces.back().c_str(), pieces.front().c_str());
  return line;
}

int ostrid_main_(int argc, char** argv) {
  print_free("/");
  print_free("/var/lib/docker");
  std::fflush(stdout);

  const std::string root = state_root_from_env();
  tarn::trust::settings().state_root = root;
  // Every program start-up runs on this thread (pwd, df, docker) is bounded;
  // run_loop bounds its own steps.
  std::optional<ScopedRunLimit> limit;
  // Held in an optional so it can be reset just before run_loop, which ends the bound only at that
  // point.
  limit.emplace(std::chrono::milliseconds(60000));

  get_console()->info("Ostrid lives! version: {}", get_version());

  const std::string pwd = tarn::cexec("pwd", false);
  get_console()->info("exename: {}  installpath: {} {}", argc > 0 && argv[0] ? argv[0] : "", pwd, pwd.size());
  const std::string installpath = installpath_from_pwd(pwd);
  const std::string drive = docker_drive_from_df(tarn::cexec("df /var/lib/docker | awk 'NR==2{print $1}'", false));
  tarn::cexec("rm ostrid_stdout.log", false);

  conf_t conf = start_config(root + "/ostrid.cfg", installpath, drive, argc, argv);

  setup_file_logs(conf);
  get_console()->set_level(spdlog::level::trace);

  auto log = get_deflog();
  log->info(" ");
  log->info("Ostrid Launch! version: {}", get_version());
  log->info("---------------------------");
  log->info("---------------------------");
  log->info(" ");
  for (const auto& [k, v] : conf) {
    log->info(" [{},{}]  ", k, v);
    flush_all();
  }
  log->info("docker_drive: " + drive);
  log->info("pwd: " + tarn::cexec("pwd", false));

  OstridSeams seams;
  seams.state_root = root;
  seams.gpu = GpuLayerFactories::builtin(root, seams.host);
  auto daemon = std::make_unique<Ostrid>(conf, conf.count("skip_updater") == 0, seams);

  // Before SIGCHLD is ignored, so the status is docker's own.
  auto [status, out] = tarn::execvp_checked_({"docker", "info"}, {});
  if (status != 0) {
    get_deflog()->error("Error running docker command: {}", out);
    daemon.reset();
    return status;
  }

  ::signal(SIGCHLD, SIG_IGN);

  if (!conf.count("skip_updater")) tarn::acexec(updater_command(object_store_base(conf), root));

  daemon->phone_home();
  limit.reset();
  const int result = daemon->run_loop();

  spdlog::drop_all();
  daemon.reset();
  return result;
}

}  // namespace tarn
