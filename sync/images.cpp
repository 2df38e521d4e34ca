// Daemon members of the image list, image diff and image cache, and the
// pieces they are made of.
#include "sync/images.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "daemon/Ostrid.h"
#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/link_fd.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/strutil.h"
#include "create/creation_images.h"
#include "create/DockerContext.h"
#include "create/rsync.h"
#include "instances/Command.h"
#include "instances/lifecycle.h"

namespace tarn {
namespace {

using json = nlohmann::json;

// True only for exactly 64 lowercase hex digits without a sha256: prefix; an uppercase digit fails
// the check.
bool is_image_id(const std::string& id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string strip_sha(const std::string& s) {
  // The prefix is looked for anywhere in the string, and everything after it is returned. Example:
  // "sha256:ab" gives "ab". A string without the prefix comes back unchanged.
  auto p = s.find("sha256:");
  return p == std::string::npos ? s : s.substr(p + 7);
}

std::string without_latest(std::string ref) {
  static const std::string latest = ":latest";
  // A trailing ":latest" is cut only when text comes before it. "app:latest" becomes "app", and
  // ":latest" alone stays as it is.
  if (ref.size() > latest.size() && ref.compare(ref.size() - latest.size(), latest.size(), latest) == 0)
    ref.erase(ref.size() - latest.size());
  return ref;
}

bool no_delete(const conf_t& conf) {
  auto it = conf.find("image.no_delete");
  // Only the exact text "true" turns deletion off.
  return it != conf.end() && it->second == "true";
}

ExecOut run_with(const ArgvRunner& run, const std::vector<std::string>& argv) {
  return run ? run(argv) : run_docker_query(argv);
}

}  // namespace

std::string date_file_name(const std::string& name, const std::string& suffix) {
  std::string f = name;
  // Slashes become underscores, so the name stays one path component. Example: repo/app:1 with an
  // empty suffix gives repo_app:1.idf.
  std::replace(f.begin(), f.end(), '/', '_');
  return f + ".idf" + suffix;
}

void save_date_file(double date, const std::string& path) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", date);
  tarn::filedetail::write_file(buf, path);
}

double load_date_file(const std::string& path) {
  std::string text = ::file_to_string(path);
  // strtod gives 0.0 for text that does not start with a number, so such a date counts as the
  // epoch.
  return std::strtod(text.c_str(), nullptr);
}

// These two use the file name relative to the working directory; the daemon members below prefix
// it with wd_path.
void save_date(double date, std::string name, std::string suffix) { save_date_file(date, date_file_name(name, suffix)); }

double load_date(std::string name, std::string suffix) { return load_date_file(date_file_name(name, suffix)); }

CacheBudget image_cache_budget(const std::vector<sptr<Image>>& local, int64_t disk_bytes, double share) {
  CacheBudget b;
  // Bytes are scaled to GiB by 2^-30. The budget is share times the disk size, but never below 16.
  // Example: 500 GiB at share 0.1 gives 50, and 100 GiB gives 10, which is raised to 16.
  b.disk_gb = static_cast<double>(disk_bytes) * std::ldexp(1.0, -30);
  b.budget_gb = std::max(share * b.disk_gb, 16.0);
  for (const auto& p : local) {
    const std::string& n = p.ptr_->name_;
    // Images whose name contains /ssh or /jupyter do not count toward the total.
    if (n.find("/ssh") != std::string::npos || n.find("/jupyter") != std::string::npos) continue;
    b.total_gb += p.ptr_->size_ * std::ldexp(1.0, -30);
  }
  return b;
}

std::vector<std::pair<sptr<Image>, double>> score_images(const std::vector<sptr<Image>>& local,
                                                        std::map<std::string, double>& dates, double now,
                                                        const std::set<std::string>& keep) {
  std::vector<std::pair<sptr<Image>, double>> out;
  for (const auto& p : local) {
    if (keep.count(p.id_)) continue;
    const Image& img = *p.ptr_;
    // operator[] inserts 0 for a name with no date, so such an image ages from the epoch and sorts
    // near the front.
    double date = dates[img.name_];
    double age = std::max(now - date, 100.0);
    // Score is ln(age) + ln(size), each floored at 100. Example: age 1e6 s gives 13.8 and size 1e9
    // gives 20.7, a score of 34.5.
    double la = std::log(age), ls = std::log(std::max(img.size_, 100.0));
    std::printf("%48s   %18f  %18f   %10f  %10f  \n", img.name_.c_str(), date, age, la, ls);
    out.emplace_back(p, la + ls);
  }
  // The highest score comes first, so old and large images are removed first; stable_sort keeps
  // list order on ties.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [p, s] : out) std::printf("%f %s \n", s, (p.ptr_->name_ + " : " + p.id_).c_str());
  return out;
}

ImageJob next_image_job(const std::vector<sptr<Image>>& targets, const std::vector<sptr<Image>>& local,
                        const std::set<std::string>& keep, bool removals_allowed) {
  std::set<std::string> target_ids, local_ids;
  for (const auto& t : targets) target_ids.insert(t.id_);
  for (const auto& l : local) local_ids.insert(l.id_);
  // Removals come before pulls. The first local image that no target and no keep entry names is
  // returned.
  if (removals_allowed)
    for (const auto& l : local)
      if (!target_ids.count(l.id_) && !keep.count(l.id_)) return {ImageJobKind::remove, l};
  for (const auto& t : targets)
    if (!local_ids.count(t.id_)) return {ImageJobKind::pull, t};
  // With nothing to remove or pull, a default-constructed job is returned.
  return {};
}

std::function<bool()> diff_next_image_cmd_(const std::vector<sptr<Image>>& targets,
                                           std::vector<sptr<Image>>& local,
                                           std::function<bool(const std::string&)> remover,
                                           std::function<bool(const Image&)> puller,
                                           const std::set<std::string>& keep, bool removals_allowed) {
  ImageJob job = next_image_job(targets, local, keep, removals_allowed);
  switch (job.kind) {
    case ImageJobKind::remove:
      // The job is returned for the caller to run later. A null remover makes the command return
      // false.
      return [remover, image = job.image] { return remover ? remover(image.id_) : false; };
    case ImageJobKind::pull:
      // The Image is captured by value, so the command does not depend on later changes to the
      // lists. With no puller given, CreateImg pulls by name.
      return [puller, image = *job.image.ptr_] {
        return puller ? puller(image) : CreateImg(image.name_);
      };
    case ImageJobKind::none:
      break;
  }
  return {};
}

std::vector<std::string> image_tags(const json& inspect, const std::string& id) {
  std::vector<std::string> tags;
  if (!inspect.is_array()) return tags;
  for (const auto& o : inspect) {
    // Objects are matched on their stripped Id; a non-array inspect gives no tags.
    if (!o.is_object() || !o.contains("Id") || !o["Id"].is_string() || strip_sha(o["Id"].get<std::string>()) != id)
      continue;
    if (o.contains("RepoTags") && o["RepoTags"].is_array())
      for (const auto& t : o["RepoTags"])
        if (t.is_string() && is_image_reference(t.get<std::string>())) tags.push_back(t.get<std::string>());
  }
  return tags;
}

bool remove_image(const std::string& id, const std::vector<std::string>& tags, const ArgvRunner& run) {
  if (!is_image_id(id)) {
    get_deflog()->warn("image removal refused: {} is not an image id", id.substr(0, 80));
    return false;
  }
  std::vector<std::vector<std::string>> steps;
  // Each tag is removed on its own, so an image with several names loses all of them. Only an
  // untagged image is removed by id.
  for (const auto& t : tags) steps.push_back({"docker", "rmi", t});
  if (steps.empty()) steps.push_back({"docker", "rmi", id});
  bool ok = true;
  for (const auto& argv : steps) {
    ExecOut r = run_with(run, argv);
    get_deflog()->info("docker rmi {}: exit {} {}", argv[2], r.status, r.err.substr(0, 200));
    // One failed step makes the result false, but the remaining steps still run.
    if (r.status != 0) ok = false;
  }
  return ok;
}

std::set<std::string> images_in_use(const std::vector<Container>& conts) {
  std::set<std::string> ids;
  for (const auto& c : conts)
    if (!c.image_id_.empty()) ids.insert(c.image_id_);
  return ids;
}

// With a digest the tag is left out: docker finds the image by the digest
// alone.
std::string full_image_ref(std::string ref) {
  std::string digest, tag;
  if (auto at = ref.find('@'); at != std::string::npos) {
    digest = ref.substr(at);
    ref.erase(at);
  }
  // A colon is a tag only when it comes after the last slash, so the port in localhost:5000/app is
  // not read as a tag.
  const auto slash = ref.rfind('/'), colon = ref.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    tag = ref.substr(colon);
    ref.erase(colon);
  }
  std::string domain = "docker.io", path = ref;
  if (auto first = ref.find('/'); first != std::string::npos) {
    const std::string head = ref.substr(0, first);
    // The first component is a registry only when it holds a dot or a colon, or is localhost;
    // team/app stays on docker.io.
    if (head.find_first_of(".:") != std::string::npos || head == "localhost") {
      domain = head;
      path = ref.substr(first + 1);
    }
  }
  // Docker's legacy spelling of its own registry, folded as docker folds it
  // (that exact host only: any other spelling is another registry to docker).
  if (domain == "index.docker.io") domain = "docker.io";
  // A one-component Docker Hub path gains library/, so ubuntu becomes
  // docker.io/library/ubuntu:latest.
  if (domain == "docker.io" && path.find('/') == std::string::npos) path = "library/" + path;
  if (!digest.empty()) return domain + "/" + path + digest;
  return domain + "/" + path + (tag.empty() ? ":latest" : tag);
}

std::set<std::string> image_ids_named(const json& inspect, const std::set<std::string>& refs) {
  std::set<std::string> wanted, ids;
  // Both the wanted names and docker's tags and digests are brought to full form before they are
  // compared, and the ids come back without the sha256: prefix.
  for (const auto& r : refs) wanted.insert(full_image_ref(r));
  if (wanted.empty() || !inspect.is_array()) return ids;
  for (const auto& o : inspect) {
    if (!o.is_object() || !o.contains("Id") || !o["Id"].is_string()) continue;
    for (const char* field : {"RepoTags", "RepoDigests"}) {
      if (!o.contains(field) || !o[field].is_array()) continue;
      for (const auto& t : o[field])
        if (t.is_string() && wanted.count(full_image_ref(t.get<std::string>())))
          ids.insert(strip_sha(o["Id"].get<std::string>()));
    }
  }
  return ids;
}

namespace {

// What the creations in progress keep, each for at most a creation's time.
std::set<std::string> images_of_creations_now(const std::string& creating_dir) {
  // The window is the Create command's timeout in seconds.
  return images_of_creations(creating_dir, std::chrono::seconds(static_cast<long>(command_timeout(Command::Create))));
}

}  // namespace

std::set<std::string> images_kept(const std::vector<Container>& conts, const std::string& inspect_text,
                                  const std::string& creating_dir) {
  std::set<std::string> keep = images_in_use(conts);
  std::set<std::string> refs;
  for (const auto& r : images_of_creations_now(creating_dir)) {
    // An image a creation checked is kept by its id, whatever names it.
    if (is_full_image_id(r))
      keep.insert(strip_sha(r));
    else
      refs.insert(r);
  }
  if (refs.empty()) return keep;
  // Parsing with exceptions off gives a discarded value on bad text, which is not an array, so no
  // id is added.
  const auto named = image_ids_named(json::parse(inspect_text, nullptr, false), refs);
  keep.insert(named.begin(), named.end());
  return keep;
}

std::vector<std::string> remove_dangling_images(const std::string& creating_dir, const ArgvRunner& run) {
  std::vector<std::string> removed;
  // Full ids, one per line. A trailing empty line fails is_full_image_id and is skipped.
  ExecOut ls = run_with(run, {"docker", "image", "ls", "-q", "--no-trunc", "--filter", "dangling=true"});
  if (ls.status != 0) {
    get_deflog()->warn("dangling images: docker did not list them: exit {} {}", ls.status, ls.err.substr(0, 200));
    return removed;
  }
  const std::set<std::string> kept = images_of_creations_now(creating_dir);
  for (const auto& line : split(ls.out, "\n")) {
    if (!is_full_image_id(line) || kept.count(line)) continue;
    ExecOut r = run_with(run, {"docker", "rmi", line});
    get_deflog()->info("docker rmi {}: exit {} {}", line, r.status, r.err.substr(0, 200));
    // Only the ids docker actually removed are returned.
    if (r.status == 0) removed.push_back(line);
  }
  return removed;
}

Container login_for_image(const std::vector<Container>& targets, const std::string& ref) {
  // Names are compared without a trailing :latest, so app matches app:latest. Only targets that
  // have a login and a valid instance name qualify.
  const std::string want = without_latest(ref);
  for (const auto& c : targets)
    if (!c.image_login_.empty() && is_instance_name(c.name_) && without_latest(c.base_image_) == want) {
      Container who;
      who.name_ = c.name_;
      who.image_login_ = c.image_login_;
      return who;
    }
  Container none;
  // When no target matches, the returned Container has the name C.0 and no login.
  none.name_ = "C.0";
  return none;
}

ImagePulls::~ImagePulls() {
  if (fd_ >= 0) ::close(fd_);
}

bool ImagePulls::busy() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout makes this check non-blocking. A read of 0 or an error means the child has
  // ended; a byte it wrote leaves the pull busy.
  if (::poll(&p, 1, 0) == 1) {
    // The child holds the write end until it ends: end of file means done.
    char c;
    if (::read(fd_, &c, 1) <= 0) {
      ::close(fd_);
      fd_ = -1;
      get_deflog()->info("image pull of {} ended", ref_);
      return false;
    }
  }
  if (std::chrono::steady_clock::now() > deadline_) {
    get_deflog()->error("image pull of {} outlived its limit; ended", ref_);
    // The whole process group gets SIGKILL. The pid checks keep kill away from -1 and from the
    // daemon's own group.
    if (pid_ > 1 && pid_ != ::getpgrp()) ::kill(-pid_, SIGKILL);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool ImagePulls::start(const std::string& ref, const Container& login, const pull_fn& pull,
                       std::chrono::seconds limit) {
  // Only one pull runs at a time; a busy slot returns false and nothing starts.
  if (busy()) return false;
  int p[2];
  // O_CLOEXEC keeps the write end out of the programs the child execs. Only the child holds it, so
  // its exit closes it and the parent sees end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  if (pid == 0) {
    // The child runs in its own process group, so a timeout kill reaches the docker processes it
    // starts.
    close_link_after_fork();
    ::signal(SIGCHLD, SIG_DFL);
    ::setpgid(0, 0);
    ::close(p[0]);
    int status = 1;
    try {
      status = pull(ref, login);
    } catch (...) {
      status = 1;
    }
    // Loggers are flushed first, because _exit skips destructors and exit handlers.
    for (const auto& l : get_deflog()->loggers) l->flush();
    ::_exit(status);
  }
  ::setpgid(pid, pid);  // both sides, so the group exists before any kill
  ::close(p[1]);
  fd_ = p[0];
  pid_ = pid;
  ref_ = ref;
  // The deadline allows one minute past limit, which gives a child bounded by the same limit time
  // to end on its own.
  deadline_ = std::chrono::steady_clock::now() + limit + std::chrono::minutes(1);
  get_deflog()->info("image pull of {} started (child {})", ref, pid);
  return true;
}

int pull_image_private(const std::string& ref, const Container& login, const std::string& work_dir,
                       std::chrono::seconds limit) {
  // Returns docker's exit status, or 1 for a bad reference, a failed chdir or an exception. The
  // chdir changes only this process, a forked child when start runs it.
  if (!is_image_reference(ref)) return 1;
  // The context's directory is relative to the working directory.
  if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) return 1;
  try {
    // Pull output is discarded.
    DockerContext::stream_t quiet = [](const std::string&, double) { return true; };
    DockerContext ctx(login, quiet);
    ExecOut r = run_argv_bounded(ctx.docker_args({"pull", ref}), limit);
    get_deflog()->info("docker pull {}: exit {} {}", ref, r.status, r.err.substr(0, 300));
    return r.status;
  } catch (const std::exception& e) {
    get_deflog()->error("image pull of {}: {}", ref, e.what());
  }
  return 1;
}

// ---- daemon members ----

bool Ostrid::ImgList2(const std::string* inspect_text) {
  std::optional<std::string> text;
  // Given text is used as it is; otherwise docker is inspected, and a failed inspection leaves
  // text empty.
  if (inspect_text) {
    text = *inspect_text;
  } else if (auto objects = inspect_local_images(local_img_inspect_, img_sync_.inspected, {})) {
    // An image whose own inspection failed keeps its last object.
    text = inspect_text_of(*objects);
  }
  if (!text) {
    get_deflog()->error("ImgList2: docker did not answer; kept the last image list");
  } else {
    try {
      json parsed = json::parse(*text);
      std::vector<sptr<Image>> images;
      from_json(parsed, images);
      // List and text change together, and only after a good parse.
      local_img_inspect_ = *text;
      cur_imgs_ = std::move(images);
      local_img_ids_.clear();
      for (const auto& p : cur_imgs_) local_img_ids_.insert(p.id_);
      // Refused removals are cleared on each good listing, so they are tried again.
      img_sync_.refused.clear();
      update_images_(cur_imgs_);
    } catch (const std::exception& e) {
      get_deflog()->error("ImgList2: image inspect text refused ({}); kept the last image list", e.what());
    }
  }
  // The port range is reloaded on every call, whatever happened with the images, and the call
  // always returns true.
  auto range = load_host_port_range(tarn::file_to_string(state_path("host_port_range")), get_deflog());
  port_first_ = range.first;
  port_last_ = range.second;
  return true;
}

void Ostrid::update_images_(std::vector<sptr<Image>>& images) {
  get_deflog()->info("update images ctime:{}  N:{} ", now_seconds(), images.size());
  for (auto& p : images) {
    const std::string& name = p.ptr_->name_;
    auto it = img_dates_.find(name);
    // A date file is read once per name and then cached in img_dates_.
    if (it == img_dates_.end()) it = img_dates_.emplace(name, load_date_file(wd_path(date_file_name(name, "")))).first;
    p.ptr_->date_ = it->second;
  }
  size_t with_keys = std::count_if(targ_conts_.begin(), targ_conts_.end(),
                                   [](const Container& c) { return c.SSHpubkey_.size() > 4; });
  get_deflog()->info("targ_conts_ 1481 {}", with_keys);
  // Until this run has read a target list, its keys are unknown: the copy
  // access stays as the last run left it instead of being taken away. Then
  // it is rewritten only when what it is made of changed.
  if (targets_received_)
    refresh_copy_access();
  else
    get_deflog()->info("update_rsync: no ContainerList read yet, copy access left as it is");
}

bool Ostrid::diff_imgs() {
  if (!connected_ || !img_targets_received_ || cur_imgs_.empty()) return true;
  // A call starts at most one job, either one removal or one pull start.
  if (img_sync_.pulls.busy()) {
    get_deflog()->debug("diff_imgs: pull of {} still running", img_sync_.pulls.current());
    return true;
  }
  // Removals need a fresh picture of what the instances use.
  const bool removals = img_sync_.instances_known && !no_delete(conf_);
  std::set<std::string> keep = images_kept(cur_conts_.conts, local_img_inspect_, state_path(kCreationImagesDir));
  // Refused ids are kept, so a removal docker rejects is not retried on every call.
  keep.insert(img_sync_.refused.begin(), img_sync_.refused.end());
  auto puller = [this](const Image& target) {
    const Container login = login_for_image(targ_conts_, target.name_);
    ImagePulls::pull_fn pull = img_sync_.pull;
    // The default pull captures work_dir by value, because it runs in the forked child.
    if (!pull) {
      const std::string wd = seams_.work_dir;
      pull = [wd](const std::string& ref, const Container& who) { return pull_image_private(ref, who, wd); };
    }
    return img_sync_.pulls.start(target.name_, login, pull);
  };
  auto job = diff_next_image_cmd_(targ_imgs_, cur_imgs_, [this](const std::string& id) { return DestroyImg(id); },
                                  puller, keep, removals);
  if (job) job();
  return true;
}

// Always returns true. A removal docker refuses is recorded in img_sync_.refused.
bool Ostrid::DestroyImg(const std::string& id) {
  if (no_delete(conf_)) {
    get_deflog()->info("DestroyImg {}: image.no_delete is set, kept", id.substr(0, 80));
    return true;
  }
  // The keep set is computed again at removal time, so an image that came into use since the diff
  // is spared.
  if (images_kept(cur_conts_.conts, local_img_inspect_, state_path(kCreationImagesDir)).count(id)) {
    get_deflog()->warn("DestroyImg {}: in use by an instance or a creation, kept", id.substr(0, 80));
    return true;
  }
  json inspect = json::array();
  try {
    // On bad inspect text the array stays empty, so the image has no tags and is removed by id.
    inspect = json::parse(local_img_inspect_);
  } catch (...) {
  }
  if (!remove_image(id, image_tags(inspect, id), img_sync_.docker)) {
    // Skipped until the next listing, so it cannot block every pull.
    img_sync_.refused.insert(id);
    get_deflog()->warn("DestroyImg {}: docker refused; skipped until the next image listing", id.substr(0, 80));
  }
  return true;
}

bool Ostrid::update_image_cache(double now) {
  try {
    get_deflog()->info("update_image_cache() {}", now);
    double share = 0.1;
    // A value stod cannot read throws, which is caught below and returns false.
    if (auto it = conf_.find("image.cache_size"); it != conf_.end()) share = std::stod(it->second);
    CacheBudget b = image_cache_budget(cur_imgs_, docker_total_bytes_, share);
    get_deflog()->info("update_image_cache() diskspace:{:1.1f}GB maximg_space:{:1.1f}GB totimg_space:{:1.1f}GB ",
                       b.disk_gb, b.budget_gb, b.total_gb);
    // Returns true only when the images fit the budget; each call over the budget removes at most
    // one image.
    if (b.budget_gb > b.total_gb) return true;
    if (!img_sync_.instances_known) {
      get_deflog()->warn("update_image_cache(): instance listing not known; nothing removed");
      return false;
    }
    std::set<std::string> keep = images_kept(cur_conts_.conts, local_img_inspect_, state_path(kCreationImagesDir));
    keep.insert(img_sync_.refused.begin(), img_sync_.refused.end());
    auto scored = score_images(cur_imgs_, img_dates_, now, keep);
    get_deflog()->info("update_image_cache() sorting ");
    get_deflog()->info("update_image_cache() pruning ");
    if (scored.empty()) {
      get_deflog()->info("update_image_cache() no image may be removed");
      return false;
    }
    const Image& img = *scored.front().first.ptr_;
    get_deflog()->info(
        "update_image_cache diskspace:{:1.1f}GB maximg_space:{:1.1f}GB totimg_space:{:1.1f}GB removing {}:{} {} {} ",
        b.disk_gb, b.budget_gb, b.total_gb, img.name_, img.id_, img.id_, img.date_);
    const bool allowed = !no_delete(conf_);
    if (allowed) DestroyImg(img.id_);
    // The date is reset even when deletion is off or fails, so the next call scores this image low
    // and chooses another.
    img_dates_[img.name_] = now;
    save_date_file(now, wd_path(date_file_name(img.name_, "")));
    // About one call in five also removes the dangling images that no creation keeps.
    if (allowed && std::rand() % 5 == 0) {
      get_deflog()->info("update_image_cache() removing the dangling images no creation keeps ");
      remove_dangling_images(state_path(kCreationImagesDir), img_sync_.docker);
    }
    get_deflog()->info("update_image_cache() done ");
    return false;
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("[810] update_image_cache exception : ") + e.what());
  } catch (...) {
    get_deflog()->error("[811] update_image_cache exception(unknown): ");
  }
  return false;
}

}  // namespace tarn
