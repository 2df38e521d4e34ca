// Cost of a creation through the creation driver against the same docker work
// typed at a shell, on the rig's engine and registry:
//   - an "args" instance whose image is up to date: Create (existence check,
//     secrets over curl from the web stand-in, registry login, pull, port
//     draw, create, copy access) against "docker pull" + "docker create";
//   - an "ssh" instance: Create (the same plus the setup-layer build and the
//     pushes into the container) against "docker build" of the same
//     Dockerfile + "docker create".
// Each repetition creates a fresh C.<n> and removes it outside the timing.
// Run through scripts/bench-create.sh, which prints the medians of 10.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>

#include "create/Create_plan.h"
#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "foundation/log.h"
#include "foundation/quote.h"
#include "gpu/Device_smi.h"
#include "instances/setup_scripts.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"

namespace {

class Gpu : public tarn::Device_smi {
 public:
  Gpu() : Device_smi({}, "test/bandwidth") {}
  int init(tarn::OstridList&) override { return 1; }
  int get_num_gpus() override { return 1; }
  int make_gpu_smi_json() override { return 1; }
  int make_gpu_smi_link_info() override { return 1; }
  int get_gpu_smi_link_info(std::vector<nlohmann::json>&, bool&) override { return 1; }
  std::optional<std::vector<std::string>> device_args(const std::vector<int>&) override {
    return std::vector<std::string>{};
  }
  std::string assign_cont_gpus(std::vector<tarn::Container>&) override { return ""; }
};

// State that setup() builds once and every benchmark reads; ok turns true only after the image is
// built, logged in for and pushed, and each benchmark skips with "no rig" while it is false.
struct World {
  std::unique_ptr<rig::TempDir> dir;
  std::unique_ptr<standin::WebStandin> web;
  rig::DockerGuard images;
  std::string image, login, config;
  bool ok = false;
};
// Stays null when the rig is unavailable; the benchmarks test it before touching any field.
World* world = nullptr;

std::string login_text() {
  return "-u " + rig::get("OSTRID_REGISTRY_USER") + " -p " + rig::get("OSTRID_REGISTRY_PASS") + " " +
         rig::get("OSTRID_REGISTRY");
}

bool setup() {
  world = new World;
  world->dir = std::make_unique<rig::TempDir>("bench-create");
  const std::string d = world->dir->path;
  ::setenv("OSTRID_STATE_ROOT", d.c_str(), 1);
  if (::chdir(d.c_str()) != 0) return false;
  world->web = std::make_unique<standin::WebStandin>(d);
  world->login = login_text();
  world->web->set_route("GET /api/v0/machines/get_instance_secrets/*",
                        {{"status", 200}, {"body", {{"image_login", world->login}}}});
  // A fresh number gives each run its own tag, so a pull always fetches this run's build.
  world->image = rig::get("OSTRID_REGISTRY") + "/ostrid-test/bench-create-" +
                 std::to_string(rig::unique_instance_number()) + ":1";
  world->images.image(world->image);
  rig::write_file(d + "/apt-get", rig::read_file(std::string(OSTRID_SOURCE_DIR) + "/tests/instances/data/setup/apt-get"));
  rig::write_file(d + "/Dockerfile", "FROM " + rig::get("OSTRID_TEST_IMAGE_BASH") +
                                         "\nCOPY apt-get /usr/local/bin/apt-get\nCMD [\"sleep\", \"1000\"]\n");
  std::string out;
  if (rig::sh("chmod 0755 " + d + "/apt-get && docker build -q -t " + world->image + " " + d + " 2>&1", &out) != 0)
    return false;
  world->config = d + "/shell-config";
  // The password goes in on stdin, and the separate --config directory keeps this login apart from
  // the engine's default client configuration.
  if (rig::sh("mkdir -p " + world->config + " && echo " + rig::get("OSTRID_REGISTRY_PASS") + " | docker --config " +
                  world->config + " login --username " + rig::get("OSTRID_REGISTRY_USER") + " --password-stdin " +
                  rig::get("OSTRID_REGISTRY") + " >/dev/null 2>&1") != 0)
    return false;
  if (rig::sh("docker --config " + world->config + " push " + world->image + " >/dev/null 2>&1") != 0) return false;
  world->ok = true;
  return true;
}

tarn::OstridCreate context() {
  return tarn::OstridCreate(
      {{"skip_xfs", ""}}, std::string(64, 'b'), std::make_shared<Gpu>(),
      [](std::string) { return tarn::stream_f([](const std::string&, double) { return true; }); },
      [](std::string, const nlohmann::json&, std::string) { return true; }, world->dir->path);
}

tarn::Container target(const std::string& runtype) {
  tarn::Container c;
  c.name_ = "C." + std::to_string(rig::unique_instance_number());
  c.base_image_ = world->image;
  c.image_runtype_ = runtype;
  c.SSHpubkey_ = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx bench@host";
  c.env_ = {{"NVIDIA_VISIBLE_DEVICES", "0"}};
  // The same port range as resources() offers, so the port draw can pick from it.
  c.port_first_ = 44000;
  c.port_last_ = 44099;
  return c;
}

// 4ULL << 30 is 4,294,967,296 bytes, which is 4 GiB; the last two fields repeat the target's 44000
// to 44099 port range.
tarn::Resources resources() {
  return tarn::Resources{rig::engine_cpus(), 4ULL << 30, 1, nullptr, nullptr,
                         44000, 44099};
}

void remove(const std::string& name) { rig::run({"docker", "rm", "-f", name}); }

// Each iteration times only Create on a new C.<n>; the result check and the removal run with the
// clock paused, and a failed Create marks the run as an error without ending the loop.
void create_through_driver(benchmark::State& state, const std::string& runtype) {
  if (!world || !world->ok) return state.SkipWithError("no rig");
  auto oc = context();
  auto r = resources();
  // The image Create derives for the setup layer goes at the end too.
  if (runtype != "args") world->images.image(tarn::derived_image_name(world->image, runtype));
  for (auto _ : state) {
    auto c = target(runtype);
    auto res = oc.Create({}, c, r, world->web->base_url());
    state.PauseTiming();
    if (res.state != 0) state.SkipWithError("Create failed");
    remove(c.name_);
    state.ResumeTiming();
  }
}

void BM_CreateArgs(benchmark::State& state) { create_through_driver(state, "args"); }
void BM_CreateSsh(benchmark::State& state) { create_through_driver(state, "ssh"); }

// Baseline: with &&, docker create runs only when the pull succeeds, and any failure shows as a
// non-zero status.
void BM_ShellPullCreate(benchmark::State& state) {
  if (!world || !world->ok) return state.SkipWithError("no rig");
  for (auto _ : state) {
    const std::string name = "C." + std::to_string(rig::unique_instance_number());
    int st = rig::sh("docker --config " + world->config + " pull " + world->image + " >/dev/null 2>&1 && docker create --name " +
                     name + " " + world->image + " sleep 1000 >/dev/null 2>&1");
    state.PauseTiming();
    if (st != 0) state.SkipWithError("shell create failed");
    remove(name);
    state.ResumeTiming();
  }
}

// The Dockerfile holds the same setup script and entrypoint an "ssh" target gets, written once
// before the loop, so each iteration times only the pull, the build and the create.
void BM_ShellBuildCreate(benchmark::State& state) {
  if (!world || !world->ok) return state.SkipWithError("no rig");
  const std::string d = world->dir->path + "/shell-build";
  rig::sh("mkdir -p " + d);
  tarn::Container c = target("ssh");
  rig::write_file(d + "/Dockerfile", "FROM " + world->image + "\n" + tarn::get_setup_script(c) + tarn::LAUNCH_ENTRYPOINT);
  const std::string tag = world->image + "-shell-ssh";
  world->images.image(tag);
  for (auto _ : state) {
    const std::string name = "C." + std::to_string(rig::unique_instance_number());
    int st = rig::sh("docker --config " + world->config + " pull " + world->image + " >/dev/null 2>&1 && docker build -q -t " +
                     tag + " " + d + " >/dev/null 2>&1 && docker create --name " + name + " " + tag + " >/dev/null 2>&1");
    state.PauseTiming();
    if (st != 0) state.SkipWithError("shell build failed");
    remove(name);
    state.ResumeTiming();
  }
}

// Each repetition is one creation, and only the aggregates of the 10 repetitions are reported.
#define CREATE_BENCH(f) \
  BENCHMARK(f)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime()
CREATE_BENCH(BM_CreateArgs);
CREATE_BENCH(BM_ShellPullCreate);
CREATE_BENCH(BM_CreateSsh);
CREATE_BENCH(BM_ShellBuildCreate);

}  // namespace

// Loggers are silenced before anything runs; Initialize takes the benchmark flags before setup,
// and when setup fails only a message is printed, so each benchmark then skips. world may still be
// null at the delete, which then does nothing.
int main(int argc, char** argv) {
  for (const auto& l : get_deflog()->loggers) l->set_level(spdlog::level::off);
  benchmark::Initialize(&argc, argv);
  if (rig::available() && !setup()) std::fprintf(stderr, "bench_create: rig set-up failed\n");
  benchmark::RunSpecifiedBenchmarks();
  delete world;
  return 0;
}
