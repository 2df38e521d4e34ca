// The main loop: the start-up reports, the polling timer table and one pass
// of the loop (read and dispatch, poll the strand, relay the children's
// messages, reset a silent link, run the due timer entries, sleep).
//
// Everything here runs on the main thread of the daemon process.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "daemon/Ostrid.h"
#include "daemon/dispatch.h"
#include "daemon/timer_table.h"
#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/link_fd.h"
#include "foundation/log.h"
#include "foundation/quote.h"

namespace tarn {
namespace {

constexpr const char* kLocale =
    "export LC_ALL=en_US.UTF-8; export LANG=en_US.UTF-8; export LANGUAGE=en_US.UTF-8; ";

constexpr const char* kDiskWriteTest =
    "sudo dd if=/dev/zero of=/var/lib/docker/tmpfile0 iflag=nocache bs=16KB count=16k > /dev/null 2>&1; "
    "sudo dd if=/var/lib/docker/tmpfile0 of=/var/lib/docker/tmpfile1 iflag=nocache conv=fdatasync bs=16KB "
    "count=16k 2>&1; sudo rm /var/lib/docker/tmpfile0; sudo rm /var/lib/docker/tmpfile1;";

void flush_all() {
  for (const auto& l : get_deflog()->loggers) l->flush();
}

// A cont_msg_timeout that is not a number is reported once per value, not on
// every pass.
double link_timeout(const conf_t& conf) {
  static std::string reported;
  bool rejected = false;
  const double t = timer::cont_msg_timeout(conf, &rejected);
  if (rejected) {
    const std::string& text = conf.at("cont_msg_timeout");
    if (text != reported) {
      reported = text;
      get_deflog()->error("cont_msg_timeout {} is not a number; using 456", text);
    }
  }
  return t;
}

// Job of the "rsync_sshd" row: the host port range is re-read here, the sshd
// launcher runs in a child that nobody waits for.
bool rsync_sshd_job(Ostrid& o) {
  auto range = load_host_port_range(tarn::file_to_string(o.state_path("host_port_range")), get_deflog());
  o.port_first_ = range.first;
  o.port_last_ = range.second;
  const pid_t pid = ::fork();
  if (pid != 0) return true;
  close_link_after_fork();
  int status = 0;
  try {
    o.launch_rsync_sshd();
  } catch (const std::exception& e) {
    std::cerr << "async_ Exectption caught in child process: {}" << e.what() << "\n";
    status = 1;
  } catch (...) {
    std::cerr << "async_ Unknown exception caught in child process.\n";
    status = 2;
  }
  // A copy of a threaded daemon: no exit handlers, only our own buffers.
  flush_all();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

void Ostrid::init_polling_timer_table(std::string docker_drive, std::vector<option>& table, int& rsync_row,
                                      int& diff_row, int& conlist_row, int& imglist_row, int& phone_row) {
  // The drive is spliced into shell text: only a device path may be.
  const bool drive_ok = timer::is_device_path(docker_drive);
  if (!drive_ok)
    get_deflog()->error("docker_drive {} is not a device path: no hdparm_timing2 and df2 reports", docker_drive);

  auto report = [this](std::string cmd, std::string type, bool async) {
    return std::function<bool()>([this, cmd = std::move(cmd), type = std::move(type), async] {
      return send_something_thru_helper(cmd, async, true, type, kLocale);
    });
  };
  auto drive_report = [&](std::string cmd, std::string type, bool async) {
    if (drive_ok) return report(std::move(cmd), std::move(type), async);
    return std::function<bool()>([] { return true; });
  };

  timer::Jobs jobs;
  jobs.fixed = {
      [this] { return docker_inspect_and_update_all(); },
      [this] { return diff_conts(); },
      [this] {
        asio::post(strand_, [this] { SendConList2(); });
        return true;
      },
      [this] { return SendConStats2(); },
      [this] { return SendImgList2(); },
      [this] {
        asio::post(strand_, [this] { diff_imgs(); });
        return true;
      },
      [this] { return phone_home(); },
      [this] { return send_something("", false, false, "keepalive"); },
      [this] { return send_something("uptime", false, false, ""); },
      [this] { return gpu_ ? gpu_->make_gpu_smi_json() != 0 : true; },
      [this] { return send_nvidia_smi(); },
      [this] { return gpu_ ? gpu_->enable_persistence_mode() : true; },
      [this] { return nvidia_smi_nvlink(); },
      [this] { return send_sys_info(); },
      [this] { return rsync_sshd_job(*this); },
      report("uname -a", "uname2", false),
      report("cat /proc/meminfo", "meminfo2", false),
      // The host's own lscpu, as at start-up: no public image pulled and run.
      report("lscpu 2>&1", "lscpu2", false),
      drive_report("sudo hdparm -t " + docker_drive + " 2>&1", "hdparm_timing2", true),
      report(kDiskWriteTest, "dd_timing2", true),
      report("sudo dmidecode -t 2  2>&1", "dmidecode2", false),
      drive_report("df " + docker_drive + " 2>&1", "df2", false),
      [this] { return send_something("hostname -I", false, false, "local_ips"); },
  };
  jobs.bandwidth = [this](int gpu_idx) { return bandwidthTest2(gpu_idx); };
  jobs.snapshot = [this] {
    return send_to_webserver("POST", nlohmann::json{{"machine_api_key", machine_id_}},
                             "/api/v0/daemon/machine_snapshot/");
  };

  table = timer::build_table(std::move(jobs), ngpus_, timescale_, [this] { return loop_now(); }, timer::glibc_rand);
  rsync_row = timer::kRsyncRow;
  diff_row = timer::kDiffRow;
  conlist_row = timer::kConListRow;
  imglist_row = timer::kImgListRow;
  phone_row = timer::kPhoneRow;
}

int Ostrid::run_loop() {
  // Our own process only: PRIO_USER would renice every process of the user
  // (root), PRIO_PGRP whoever started us in the same group.
  ::setpriority(PRIO_PROCESS, 0, -20);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), -20);

  // The start-up steps below run programs on this thread: each one bounded.
  std::optional<ScopedRunLimit> startup_limit;
  startup_limit.emplace(std::chrono::milliseconds(static_cast<long long>(timer::kRunLimitSeconds * 1000)));

  docker_free_bytes_ = GetAvailableSpace("/var/lib/docker");
  docker_total_bytes_ = GetTotalSpace("/var/lib/docker");

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const double rtimeoff = (std::rand() % 100000000) * 0.1;
  std::printf("rtimeoff: %f \n", rtimeoff);

  start_time_ = loop_now();
  std::printf("run_loop start at %f \n ", start_time_);
  std::fflush(stdout);
  double lmsgtime = start_time_;

  tarn::cexec("mkdir " + shell_quote(state_path("docker_tmp")), true);

  const std::string err = init();
  if (!err.empty()) {
    std::cout << "init FATAL ERROR: " << err << "\n" << std::flush;
    get_deflog()->error("init FATAL ERROR: {} .", err);
    std::this_thread::sleep_for(std::chrono::seconds(std::rand() % 97 + 183));
    return 37;
  }

  if (gpu_) ngpus_ = std::max(ngpus_, gpu_->get_num_gpus());

  std::vector<option> table;
  int rsync_row = 0, diff_row = 0, conlist_row = 0, imglist_row = 0, phone_row = 0;
  const std::string drive = conf_["docker_drive"];
  init_polling_timer_table(drive, table, rsync_row, diff_row, conlist_row, imglist_row, phone_row);

  cur_conts_.List();
  if (gpu_) gpu_->assign_and_update_used_gpus(cur_conts_.conts);
  ImgList2(nullptr);

  table[static_cast<std::size_t>(rsync_row)].pcmd_();

  get_deflog()->info("init 0");
  flush_all();

  sendmsg("timinginfo", nlohmann::json{{"rtimeoff", rtimeoff}});

  // As on the timer path, a report that fails is logged: start-up goes on.
  if (gpu_) {
    try {
      gpu_->make_gpu_smi_json();
    } catch (const std::exception& e) {
      get_deflog()->error(std::string("exception make_gpu_smi_json: ") + e.what());
    } catch (...) {
      get_deflog()->error("exception(unknown) make_gpu_smi_json: ");
    }
  }
  send_nvidia_smi();
  nvidia_smi_nvlink();
  send_sys_info();

  send_something_thru_helper("cat /proc/meminfo", false, true, "meminfo2", kLocale);
  get_deflog()->info("init 1  ngpu: {}", ngpus_);
  flush_all();
  send_something_thru_helper("lscpu 2>&1", false, true, "lscpu2", kLocale);
  get_deflog()->info("init 2 ");
  flush_all();
  send_something_thru_helper("sudo lshw -class disk  2>&1", true, true, "lshw_disk2", kLocale);
  get_deflog()->info("init 3 ");
  flush_all();
  send_something_thru_helper("sudo dmidecode -t 2  2>&1", false, true, "dmidecode2", kLocale);
  get_deflog()->info("init 4 ");
  flush_all();
  send_something_thru_helper("uname -a", false, true, "uname2", kLocale);
  if (timer::is_device_path(drive))
    send_something_thru_helper("df " + drive + " 2>&1", false, true, "df2", kLocale);
  flush_all();

  send_something("echo ready", false, false, "");
  get_deflog()->info("init 5 ");
  flush_all();

  VerifySendMachInfo();

  startup_limit.reset();  // the timer rows set their own

  long limit = -1;
  if (conf_.count("max_iters")) limit = std::strtol(conf_["max_iters"].c_str(), nullptr, 10);

  for (long pass = 0; limit < 0 || pass <= limit; ++pass) {
    try {
      inner_loop(table, lmsgtime, diff_row, conlist_row, imglist_row, phone_row);
    } catch (const std::exception& e) {
      get_deflog()->error(std::string("exception inner_loop: ") + e.what());
    } catch (...) {
      get_deflog()->error("exception(unknown) inner_loop ");
    }
  }
  return 0;
}

double Ostrid::loop_now() const { return seams_.now ? seams_.now() : timer::system_now(); }

int Ostrid::inner_loop(std::vector<option>& table, double& lmsgtime, int diff_row, int conlist_row,
                       int imglist_row, int phone_row) {
  if (pserver_socket_->is_open()) {
    try {
      std::shared_ptr<NetStream> stream = pserver_socket_;
      // Only bytes read count as input: a TLS record that stalls half-way
      // keeps the count positive while every read says "nothing yet".
      const int count = readable_count(*stream);
      if (count > 0 && sync_read(stream, count) > 0) lmsgtime = loop_now();

      // Posted work is the daemon's own reports: one that throws is logged
      // and the rest runs at the next pass. It says nothing about the link,
      // which stays up; closing it would let a renter whose bytes make a
      // report fail reset the host's link at every pass.
      asio::error_code poll_ec;
      try {
        io_service_.poll(poll_ec);
      } catch (const std::exception& e) {
        get_deflog()->error(std::string("inner_loop: exception in posted work: ") + e.what());
      } catch (...) {
        get_deflog()->error("inner_loop: exception(unknown) in posted work");
      }

      if (sock_parent_ >= 0 && pserver_socket_->is_open()) {
        timer::relay_packets(sock_parent_, [this](const char* data, std::size_t n) {
          std::lock_guard<std::mutex> g(stream_mutex_);
          const asio::error_code ec = pserver_socket_->write_all(data, n);
          if (ec) {
            get_deflog()->debug("child_fwd write error: {}", ec.message());
            return false;
          }
          return true;
        });
      }

      if (poll_ec) get_deflog()->error("io_service_.poll: {} .", poll_ec.message());
      io_service_.restart();
    } catch (const std::exception& e) {
      get_deflog()->error(std::string("inner_loop[1307]: exception: ") + e.what());
      get_deflog()->warn("Closing socket to reset.");
      pserver_socket_->close();
      io_service_.restart();
      phone_home();
    }
  }

  const double now = loop_now();
  const double timeout = link_timeout(conf_);
  const timer::Silence s = timer::check_silence(pserver_socket_->is_open(), now, lmsgtime, last_contact_, timeout);
  if (s.close_for_input) {
    get_deflog()->warn("lmsg_elap: {} > 55.0, closing socket to reset.", s.input_silence);
    pserver_socket_->close();
  }
  if (s.close_for_contact) {
    get_deflog()->warn("lcon_elap: {} > {}, closing socket to reset.", s.contact_elapsed, timeout);
    pserver_socket_->close();
  }

  // Every step's result is read as it arrives and its child let go; a
  // creation that ended has the instance's start derived now, not at the
  // next timed diff.
  const bool created = async_mgr_.newly_ended(Command::Create) > 0;
  if (created && diff_row >= 0 && diff_row < static_cast<int>(table.size()))
    timer::make_due(table[static_cast<std::size_t>(diff_row)], loop_now());
  timer::run_pass(table, [this] { return loop_now(); });

  timer::LoopState state;
  state.link_open = pserver_socket_->is_open();
  state.targets_received = targets_received_;
  state.bcontdiff = bcontdiff_;
  state.conlist_version = conlist_version_;
  state.conlist_sent_version = conlist_sent_version_;
  timer::rewrite_intervals(table, diff_row, conlist_row, imglist_row, phone_row, state);

  const auto micros = static_cast<long>(200000.0f * timescale_);
  std::this_thread::sleep_for(std::chrono::microseconds(std::max(micros, 0L)));
  return 0;
}

}  // namespace tarn
