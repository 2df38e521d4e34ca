// tarn_fuse: a buffered pass-through FUSE file system that keeps a backing
// directory under a quota. Command line:
//   tarn_fuse --mountpoint_root=DIR --quota=GIB -- MOUNTPOINT [FUSE options]
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fuse/names.h"
#include "fuse/state.h"

// After state.h, which names the libfuse interface version.
#include <fuse_lowlevel.h>

namespace tarn {

char mountpoint_root[4097];
uint64_t quota_MiB = 0;
int root_fd = -1;
fs_state state;

// libfuse calls this in the process that serves the mount, after it went
// into the background when -f is not given (threads do not survive that
// fork), so the background threads start here.
void* buffered_init(fuse_conn_info* conn, fuse_config*) {
  conn->max_write = max_write_request;
  mount_serving(fuse_get_context()->fuse);
  names_start(fuse_get_context()->fuse);
  const bool flush_started = pthread_create(&state.flush_thread, nullptr, background_flush_thread, nullptr) == 0;
  const bool size_started =
      flush_started && pthread_create(&state.size_thread, nullptr, background_size_read_thread, nullptr) == 0;
  if (flush_started && !size_started) {
    // Both or neither, so that destroy has a simple rule.
    request_stop();
    pthread_join(state.flush_thread, nullptr);
  }
  state.threads_started = size_started;
  if (size_started) {
    pthread_setname_np(state.flush_thread, "tarn_flush");
    pthread_setname_np(state.size_thread, "tarn_size");
  } else {
    fprintf(stderr, "tarn_fuse: cannot start the background threads\n");
  }
  return nullptr;
}

// The descriptor limit is the renter's to exhaust through open files: the
// program takes all it may have from the start.
static void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

static fuse_operations make_operations() {
  fuse_operations ops{};
  ops.init = buffered_init;
  ops.getattr = buffered_getattr;
  ops.readlink = buffered_readlink;
  ops.mkdir = buffered_mkdir;
  ops.unlink = buffered_unlink;
  ops.rmdir = buffered_rmdir;
  ops.symlink = buffered_symlink;
  ops.rename = buffered_rename;
  ops.link = buffered_link;
  ops.chmod = buffered_chmod;
  ops.chown = buffered_chown;
  ops.truncate = buffered_truncate;
  ops.open = buffered_open;
  ops.read = buffered_read;
  ops.write = buffered_write;
  ops.statfs = buffered_statfs;
  ops.flush = buffered_flush;
  ops.release = buffered_release;
  ops.fsync = buffered_fsync;
  ops.readdir = buffered_readdir;
  ops.destroy = buffered_destroy;
  ops.create = buffered_create;
  ops.utimens = buffered_utimens;
  ops.lseek = buffered_lseek;
  return ops;
}

static const fuse_operations buffered_oper = make_operations();

// Request threads libfuse may run at once. Half of them at most wait for a
// walk at the name-change fence (see NameChange): the others stay free for
// statfs, reads and writes. Each thread keeps a request buffer of up to
// max_write_request bytes.
constexpr unsigned request_threads = 32;

// libfuse's own start, told the number of request threads: unset, it serves
// on ten, and Debian's libfuse 3.14 hands its unset idle-thread count to a
// check that refuses it ("Ignoring invalid max threads value 4294967295").
// Given after the caller's options, which they override. The command line is
// read once beforehand for the fence's bound, which must stay below the real
// number: a single-threaded mount holds no name change back.
static int serve(std::vector<char*> argv) {
  static char dash_o[] = "-o";
  std::string threads = "max_threads=" + std::to_string(request_threads) +
                        ",max_idle_threads=" + std::to_string(request_threads);
  argv.push_back(dash_o);
  argv.push_back(threads.data());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  fuse_args args = FUSE_ARGS_INIT(argc, argv.data());
  fuse_cmdline_opts opts{};
  const bool parsed = fuse_parse_cmdline(&args, &opts) == 0;
  if (parsed && opts.mountpoint) mount_point(opts.mountpoint);
  free(opts.mountpoint);
  fuse_opt_free_args(&args);
  if (!parsed) return 1;  // libfuse said why, as fuse_main would
  name_changes_held_at_most(opts.singlethread ? 0 : request_threads / 2);
  return fuse_main(argc, argv.data(), &buffered_oper, nullptr);
}

static int usage(const char* program, bool fuse_option_first) {
  fprintf(stderr, "Usage: %s [--mountpoint_root=PATH] [--quota=VAL] -- [FUSE options]\n", program);
  if (fuse_option_first) fprintf(stderr, "FUSE options must come last!");
  return 1;
}

static int run(int argc, char* argv[]) {
  umask(0);
  static const option long_options[] = {
      {"mountpoint_root", required_argument, nullptr, 'm'},
      {"quota", required_argument, nullptr, 'q'},
      {nullptr, 0, nullptr, 0},
  };
  const char* root = nullptr;
  long quota = 0;
  int c;
  while ((c = getopt_long(argc, argv, "m:q:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'm': {
        const size_t length = strlen(optarg);
        // No room for the "/" that is added when it is missing.
        if (length > 4096 || (length == 4096 && optarg[length - 1] != '/')) {
          fprintf(stderr, "mountpoint_root must be a valid path!");
          return 1;
        }
        root = optarg;
        break;
      }
      case 'q': {
        char* end = nullptr;
        errno = 0;
        const long value = strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || value < 0 || value >= 2147483648L) {
          fprintf(stderr, "Invalid --quota value: %s\n", optarg);
          return 1;
        }
        if (value > 8388607) fprintf(stderr, "Current max quota is 8388607 GiB");
        quota = value;
        break;
      }
      default:
        return usage(argv[0], true);
    }
  }
  if (!root || !*root || quota == 0) return usage(argv[0], false);
  quota_MiB = static_cast<uint64_t>(quota) * 1024;

  pthread_mutex_init(&state.mutex, nullptr);
  pthread_mutex_init(&state.stop_mutex, nullptr);
  pthread_cond_init(&state.stop_cond, nullptr);
  state.stop = 0;

  snprintf(mountpoint_root, sizeof mountpoint_root, "%s", root);
  const size_t length = strlen(mountpoint_root);
  if (mountpoint_root[length - 1] != '/') mountpoint_root[length] = '/';
  root_fd = open(mountpoint_root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0 || !know_backing_root()) {
    perror(mountpoint_root);
    fprintf(stderr, "mountpoint_root must be a valid path!");
    return 1;
  }

  raise_descriptor_limit();
  measure_and_cut();

  printf("Starting properly buffered FUSE filesystem\n");
  printf("Root: %s\n", mountpoint_root);
  printf("Quota: %llu GB\n", static_cast<unsigned long long>(quota_MiB >> 10));
  printf("Buffer size: %ld kilobytes per file, Max files: %d\n", 4096L, buffers_kept);
  printf("Used space: %llu MiB", static_cast<unsigned long long>(state.used_bytes >> 20));
  fflush(stdout);
  srand(static_cast<unsigned>(time(nullptr)));

  std::vector<char*> fuse_args;
  fuse_args.push_back(argv[0]);
  for (int i = optind; i < argc; ++i) fuse_args.push_back(argv[i]);
  static char dash_o[] = "-o", default_permissions[] = "default_permissions";
  fuse_args.push_back(dash_o);
  fuse_args.push_back(default_permissions);
  return serve(std::move(fuse_args));
}

}  // namespace tarn

int main(int argc, char* argv[]) { return tarn::run(argc, argv); }
