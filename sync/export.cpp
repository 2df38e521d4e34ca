/*
 * Turns an ExportContainer message into a docker commit of one instance under a name the renter
 * chose, and commits only after checking that the name is not one the host relies on.
 * export_container_argv checks the message and builds the commit argv. OnExportContainer forks,
 * and the child calls run_export. run_export gathers the names in use from the daemon's lists and
 * a fresh docker listing, then asks export_refusal. export_refusal runs its cheap text checks
 * first and queries docker through held_by_other_image only at the end. Every docker call can go
 * through a given ArgvRunner; otherwise the default runners are used.
 */
#include "sync/export.h"

#include <unistd.h>

#include <exception>

#include "create/Create_plan.h"
#include "foundation/json_limited.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/strutil.h"
#include "instances/host_images.h"
#include "sync/ContainerAsyncMgr.h"
#include "sync/images.h"

namespace tarn {

namespace {

using nlohmann::json;

// The repository path of a full reference (between the registry and the tag
// or digest).
std::string repository_path(const std::string& full) {
  // full comes from full_image_ref, so a registry always comes before the first slash. Example:
  // docker.io/library/ubuntu:22.04 gives library/ubuntu:22.04, and the cut below leaves
  // library/ubuntu.
  const size_t slash = full.find('/');
  std::string path = full.substr(slash + 1);
  const size_t end = path.find_first_of("@:");
  return path.substr(0, end);
}

// Why docker says the name is taken, or nothing when no image holds it.
std::optional<std::string> held_by_other_image(const std::string& ref, const ArgvRunner& run) {
  // The format string makes docker print one small JSON object with the id, parent and commit
  // comment it stores for the image.
  const std::vector<std::string> argv{
      "docker", "image", "inspect", "--format",
      "{\"id\":{{json .Id}},\"parent\":{{json .Parent}},\"comment\":{{json .Comment}}}", "--", ref};
  ExecOut r = run ? run(argv) : run_docker_query(argv);
  if (r.status != 0) {
    // Only a clear "No such image" answer, with a status other than 124, means no image holds the
    // name. Any other failure returns a reason, which the caller treats as a refusal.
    if (r.status != 124 && r.err.find("No such image") != std::string::npos) return std::nullopt;
    return "docker did not tell whether an image holds the name (exit " + std::to_string(r.status) + ": " +
           escape_controls(r.err.substr(0, 200)) + ")";
  }
  try {
    const json j = parse_json_limited(r.out, 4);
    const std::string id = j.at("id").get<std::string>();
    // Parent and comment may be null in docker's answer; a null reads as an empty string here.
    const std::string parent = j.at("parent").is_string() ? j.at("parent").get<std::string>() : std::string();
    const std::string comment = j.at("comment").is_string() ? j.at("comment").get<std::string>() : std::string();
    // Both conditions must hold: the comment starts with the export mark, and a parent exists.
    // Such an image came from an earlier export, so a new export may take its name.
    if (!parent.empty() && comment.rfind(kExportMark, 0) == 0) return std::nullopt;
    return "image " + escape_controls(id.substr(0, 80)) + " of this host holds the name, and no export made it";
  } catch (const std::exception& e) {
    // A missing id or a value of the wrong type throws from at or get, and that also refuses the
    // name.
    return std::string("docker's answer about the name does not read: ") + e.what();
  }
}

}  // namespace

std::optional<std::vector<std::string>> export_container_argv(json msg) {
  // operator[] on a missing key inserts null, and get<std::string> then throws. A malformed
  // message therefore throws instead of returning nullopt.
  const std::string container = msg["container"].get<std::string>();
  const std::string image_name = msg["image_name"].get<std::string>();
  const std::string push_to = msg["push_to"].get<std::string>();
  if (!is_instance_name(container)) {
    get_deflog()->warn("ExportContainer: rejected instance name {}", escape_controls(container.substr(0, 96)));
    return std::nullopt;
  }
  // Only the joined text is checked, so push_to and image_name may each hold slashes, as long as
  // the whole reads as one reference.
  const std::string ref = push_to + "/" + image_name;
  if (!is_image_reference(ref)) {
    get_deflog()->warn("ExportContainer: rejected image reference {}", escape_controls(ref.substr(0, 300)));
    return std::nullopt;
  }
  // Index 4 holds the container and the last element holds the reference; run_export and
  // OnExportContainer read them at those positions.
  return std::vector<std::string>{"docker", "commit", "-m", kExportMark + container, container, ref};
}

std::set<std::string> names_in_use(const std::vector<Container>& listed, const std::vector<Container>& targets) {
  std::set<std::string> names;
  auto add = [&names](const std::string& ref) {
    // Stored in full form, so that ubuntu and docker.io/library/ubuntu:latest count as the same
    // name.
    if (is_image_reference(ref)) names.insert(full_image_ref(ref));
  };
  for (const auto& c : listed) add(c.base_image_);
  for (const auto& t : targets) {
    add(t.base_image_);
    // Any run type other than args also gives the target a derived setup-layer image, and that
    // name is reserved too.
    if (run_word(t.image_runtype_) != "args") add(derived_image_name(t.base_image_, t.image_runtype_));
  }
  return names;
}

std::optional<std::string> export_refusal(const std::string& ref, const std::set<std::string>& in_use,
                                          const ArgvRunner& run) {
  if (!is_image_reference(ref)) return "not an image reference";
  if (ref.find('@') != std::string::npos) return "a digest is no name a commit can take";
  const std::string full = full_image_ref(ref);
  const std::string path = repository_path(full);
  // When the path has no slash, rfind gives npos, and npos + 1 wraps to 0, so last is the whole
  // path. Example: localhost:5000/team/ssh:v1 gives last ssh, which is refused.
  const std::string last = path.substr(path.rfind('/') + 1);
  if (last == "ssh" || last == "jupyter" || last == "args") return "a setup layer's image has a name of this form";
  if (const HostRepository* host = host_repository(full.substr(0, full.find('/')), path)) return std::string(host->what);
  // in_use holds full forms, so it is compared with full and not with ref.
  if (in_use.count(full)) return "an instance uses this image name";
  return held_by_other_image(ref, run);
}

ExportOutcome run_export(const std::vector<std::string>& argv, const std::vector<Container>& listed,
                         const std::vector<Container>& targets, const ArgvRunner& run) {
  auto log = get_deflog();
  ExportOutcome out;
  // The positions follow the argv that export_container_argv builds.
  const std::string& container = argv.at(argv.size() - 2);
  const std::string& ref = argv.back();
  // The instances of this moment as well as those the daemon last saw.
  OstridList now(run);
  // When the fresh listing fails, the check still runs with the daemon's own lists.
  if (!now.listed) log->warn("ExportContainer: docker listing failed; checking against the daemon's last listing");
  std::set<std::string> in_use = names_in_use(listed, targets);
  // Targets are empty here, so the fresh listing adds only the images that instances use.
  const std::set<std::string> listed_now = names_in_use(now.conts, {});
  in_use.insert(listed_now.begin(), listed_now.end());
  // A refusal returns before any commit runs, with committed left false.
  if (auto why = export_refusal(ref, in_use, run)) {
    log->warn("ExportContainer: refused to commit {} to {}: {}", container, ref, *why);
    out.refusal = *why;
    return out;
  }
  log->info("ExportContainer: docker commit {} {}", container, ref);
  // The default runner bounds the commit by kExportBound; a given runner gets the argv with no
  // bound from this code.
  ExecOut r = run ? run(argv) : run_argv_bounded(argv, kExportBound);
  out.committed = r.status == 0;
  if (out.committed)
    log->info("ExportContainer: {} committed to {}", container, ref);
  else
    log->error("ExportContainer: docker commit {} {} failed, exit {}: {}", container, ref, r.status,
               escape_controls(r.err.substr(0, 300)));
  return out;
}

void OnExportContainer(json msg, const std::vector<Container>& listed, const std::vector<Container>& targets) {
  // An exception from the message escapes here, in the parent, before any fork.
  auto argv = export_container_argv(std::move(msg));
  if (!argv) return;
  asyncdetail::parent_before_fork();
  const pid_t pid = ::fork();
  if (pid < 0) {
    get_deflog()->error("ExportContainer: no child for the export of {}", (*argv)[4]);
    return;
  }
  // The parent returns at once and does not wait for the child.
  if (pid != 0) return;
  asyncdetail::child_start();
  int status = 0;
  try {
    // Exit status: 0 when committed, 1 when refused, failed or a std::exception was thrown, 2 for
    // any other exception.
    status = run_export(*argv, listed, targets).committed ? 0 : 1;
  } catch (const std::exception& e) {
    asyncdetail::err_line(std::string("ExportContainer: ") + e.what());
    status = 1;
  } catch (...) {
    status = 2;
  }
  asyncdetail::child_exit(status);
}

}  // namespace tarn
