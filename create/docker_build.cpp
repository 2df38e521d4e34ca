// The derived image of the setup layer: pull the instance's image, then build
// it with the setup script and the entry point that waits for /.launch, each
// step within the instance's own limits (create/setup_build.h).
#include <chrono>
#include <optional>
#include <regex>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "create/create_args.h"
#include "create/create_steps.h"
#include "create/creation_images.h"
#include "create/setup_build.h"
#include "create/volume_quota.h"
#include "daemon/startup.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/run_streamed.h"
#include "foundation/strutil.h"
#include "instances/OstridList.h"
#include "instances/setup_scripts.h"

namespace tarn {

namespace {

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

constexpr long kDefaultBuildSeconds = 1800;
constexpr std::chrono::seconds kInspectLimit{60};

}  // namespace

std::chrono::seconds build_limit(const std::map<std::string, std::string>& conf) {
  auto it = conf.find("build_timeout");
  if (it == conf.end()) return std::chrono::seconds(kDefaultBuildSeconds);
  const std::string& v = it->second;
  const bool digits = !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
  const long n = digits ? std::stol(v) : 0;
  if (n < 1) {
    get_deflog()->warn("build_timeout {} is not a number of seconds from 1 to 99999; using {}", v,
                       kDefaultBuildSeconds);
    return std::chrono::seconds(kDefaultBuildSeconds);
  }
  return std::chrono::seconds(n);
}

// The names a build derives from an image reference and a run type.
std::string build_base_name(const std::string& ref) {
  std::string base = string_to_lower(ref);
  for (char& ch : base)
    if (ch == ':' || ch == '@') ch = '_';
  return base;
}

std::string build_tag(const Container& c) {
  const std::string& rt = c.image_runtype_;
  std::string word = rt.find("jupyter") != std::string::npos ? "jupyter"
                     : rt.find("ssh") != std::string::npos   ? "ssh"
                                                             : "args";
  return build_base_name(c.base_image_) + "/" + word;
}

// The apt mirror line of the Dockerfile, "" without a usable mirror. The
// mirror is another tool's output and lands in a RUN line, so only a plain
// http(s) address is taken.
std::string apt_mirror_line(const std::string& name, const std::string& mirror_file_text) {
  std::string m = trimmed(mirror_file_text);
  if (m.empty()) return std::string();
  static const std::regex plain("https?://[A-Za-z0-9.:/_-]+");
  if (!std::regex_match(m, plain)) {
    get_deflog()->warn("{} docker_build(): apt mirror is not a plain http(s) address, not used", name);
    return std::string();
  }
  while (!m.empty() && m.back() == '/') m.pop_back();
  get_deflog()->info("{} docker_build() using custom apt_mirror: {}", name, m);
  return "RUN sed -i'.origold' 's*http://\\(archive\\|security\\).ubuntu.com/ubuntu*" + m +
         "*g' /etc/apt/sources.list || cp /etc/apt/sources.list.origold /etc/apt/sources.list || true\n";
}

ContainerResult OstridCreate::docker_build(ContainerResult prev, const DockerContext& ctx, const Container& c,
                                           const CreateShare& share,
                                           std::function<bool(const std::string&, double)>& stream,
                                           std::string* image_id) const {
  auto log = get_deflog();
  auto fail = [&](const std::string& message) {
    return fail_next_(c.name_, message, prev, CBuildFailure, false, 3, 50, 1);
  };
  const std::string& ref = c.base_image_;
  try {
    log->info("{} docker_build() 0", c.name_);
    if (!is_valid_image(ref) || !is_image_reference(ref) || !is_instance_name(c.name_)) {
      log->warn("{} docker_build() 1 invalid image! {}", c.name_, ref);
      return fail("docker_build() invalid image! " + ref);
    }
    const std::string root = state_root_from_env();
    const std::string tag = build_tag(c);
    log->info("{} docker_build() 1 pull {} {} {}", c.name_, ref, build_base_name(ref), tag);
    PullOutcome pull = pull_image(ctx, ref, stream);
    if (pull.status != 0) {
      log->info("{} docker_build() 1 pull error {}", c.name_, ref);
      return fail(pull.last_stderr);
    }
    // The build starts from the image this pull fetched, by its id: a tag
    // moved in the meantime changes nothing the steps run.
    std::string why;
    const auto pulled = checked_image_id(ctx, c.name_, ref, pull.digest, &why);
    if (!pulled) {
      log->error("{} docker_build() 1 {}", c.name_, why);
      return fail("docker_build(): " + why);
    }
    // ONBUILD instructions (a renter's RUN, ADD from the host's network,
    // COPY --from another renter's image) are meant for a build FROM the
    // image; this host runs none of them, and such an image gets no setup
    // layer.
    ExecOut inspect = run_argv_bounded(ctx.docker_args({"image", "inspect", "--format", kBaseImageFormat, *pulled}),
                                       kInspectLimit);
    const auto base = inspect.status == 0 ? read_base_image(inspect.out) : std::nullopt;
    if (!base) {
      log->error("{} docker_build() 1 cannot read the image's configuration: exit {} {}", c.name_, inspect.status,
                 inspect.err.substr(0, 200));
      return fail("docker_build(): cannot inspect image " + ref);
    }
    if (base->onbuild > 0) {
      const std::string message = "Error: image " + ref + " has ONBUILD instructions (" +
                                  std::to_string(base->onbuild) + "); this host builds no setup layer on such an image";
      log->warn("{} docker_build() 1 refused: {}", c.name_, message);
      stream(message + "\n", 0);
      return fail(message);
    }
    // A step writes where the instance will: no step of an instance with a
    // size writes into volumes that size cannot hold. The derived image
    // declares the base image's volumes and no others, so this is the
    // creation's one check of them.
    if (auto refused = image_volumes_refusal(c.name_, *pulled, c.storage_size_, conf_)) {
      stream(*refused + "\n", 0);
      return fail_next_(c.name_, *refused, prev, CCreateFailure, false, 3, 50, 1);
    }
    const std::string fragment =
        apt_mirror_line(c.name_, ::file_to_string(root + "/apt-select-out")) + get_setup_script(c) + LAUNCH_ENTRYPOINT;
    auto steps = parse_setup_steps(fragment);
    if (!steps) {
      log->error("{} docker_build() 2 the setup layer does not read as steps", c.name_);
      return fail("docker_build(): internal error in the setup layer");
    }
    // The renter's programs run in every step (the image's SHELL runs each
    // line): within the instance's own limits, its size among them.
    std::vector<std::string> limits = limit_args(share);
    for (auto& a : storage_args(c, conf_)) limits.push_back(std::move(a));
    SetupBuild setup{c.name_, *base, std::move(*steps), std::move(limits), tag, setup_commit_message(fragment),
                     creation_images_dir(root)};
    log->info("{} docker_build() 2.5  {} within {}", c.name_, tag, limits_text(setup.limits));
    const std::chrono::seconds limit = build_limit(conf_);
    SetupOutcome built = run_setup_build(ctx, setup, stream, std::chrono::steady_clock::now() + limit);
    if (built.timed_out) {
      const std::string message = "Error: the image build did not end within " + std::to_string(limit.count()) + " s";
      log->error("{} docker_build(): {}", c.name_, message);
      stream(message + "\n", 0);
      return fail(message);
    }
    if (!built.ok) {
      log->error("{} docker_build(): build failed: {}", c.name_, built.error);
      stream(built.error + "\n", 0);
      return fail(built.error);
    }
    log->info("{} docker_build() 3", c.name_);
    if (image_id) *image_id = built.image_id;
    return ContainerResult{};
  } catch (const std::exception& e) {
    log->info("{} docker_build() [825] exception!", c.name_);
    log->error("[810] docker_build exception : {}", e.what());
    return fail(std::string("docker_build(): ") + e.what());
  } catch (...) {
    log->info("{} docker_build() [826] exception!", c.name_);
    log->error(std::string("[811] docker_build exception(unknown): "));
    return fail("docker_build(): unknown");
  }
}

}  // namespace tarn
