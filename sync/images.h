// The host's images: date files, the image diff (one removal or one pull per
// run) and the image cache trimming. Decisions are pure functions of the
// lists; the actions (docker rmi, the pull child) are thin and take their
// runner.
//
// Removal rules: an image in use by any instance (running or not) is never a
// candidate, nor one that docker refused to remove since the last listing,
// and with `image.no_delete` "true" nothing is removed at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "instances/OstridList.h"
#include "instances/records.h"

namespace tarn {

// Date files in the working directory: NAME (each "/" as "_") + ".idf" +
// suffix, holding the date as "%f". A missing or empty file reads as 0.
std::string date_file_name(const std::string& name, const std::string& suffix);
void save_date(double date, std::string name, std::string suffix);
double load_date(std::string name, std::string suffix);
// The same at a path of the caller's (a date file under another directory).
void save_date_file(double date, const std::string& path);
double load_date_file(const std::string& path);

// The docker disk share the images may take.
struct CacheBudget {
  double disk_gb = 0;
  double budget_gb = 0;
  double total_gb = 0;  // images without "/ssh" or "/jupyter" in their name
};
CacheBudget image_cache_budget(const std::vector<sptr<Image>>& local, int64_t disk_bytes, double share);

// The trimming's candidates with their scores, highest first: ln(age) +
// ln(size), ages at least 100 s, sizes at least 100 bytes. Images in `keep`
// are not scored; a name without a date gets 0 in `dates`.
std::vector<std::pair<sptr<Image>, double>> score_images(const std::vector<sptr<Image>>& local,
                                                        std::map<std::string, double>& dates, double now,
                                                        const std::set<std::string>& keep);

// The next job of the image diff.
enum class ImageJobKind { none, remove, pull };
struct ImageJob {
  ImageJobKind kind = ImageJobKind::none;
  sptr<Image> image;
};
// The first local image that is no target and not in `keep` (when removals
// are allowed), else the first target that is not local.
ImageJob next_image_job(const std::vector<sptr<Image>>& targets, const std::vector<sptr<Image>>& local,
                        const std::set<std::string>& keep, bool removals_allowed);

// The image diff's step as a job: calls `remover` with the Id or `puller`
// with the target; an empty function when there is nothing to do.
std::function<bool()> diff_next_image_cmd_(const std::vector<sptr<Image>>& targets,
                                           std::vector<sptr<Image>>& local,
                                           std::function<bool(const std::string&)> remover,
                                           std::function<bool(const Image&)> puller = {},
                                           const std::set<std::string>& keep = {}, bool removals_allowed = true);

// The repository tags of image `id` in a docker image inspect array.
std::vector<std::string> image_tags(const nlohmann::json& inspect, const std::string& id);

// Removes one image through each of its tags (docker refuses to remove by Id
// an image that several repositories name), or by Id when it has none. The
// Id must be 64 hexadecimal characters. False when docker refused a step.
bool remove_image(const std::string& id, const std::vector<std::string>& tags, const ArgvRunner& run = {});

// The Ids of the images the instances use.
std::set<std::string> images_in_use(const std::vector<Container>& conts);

// A reference in docker's full form: registry, path with "library/" for an
// official image, and ":latest" when it has neither tag nor digest; with a
// digest, the digest in place of the tag ("docker.io/library/busybox:latest",
// "registry:5000/a/b@sha256:..."), "index.docker.io" read as docker.io as
// docker reads it. For a valid image reference; every comparison of image
// names in full form goes through it.
std::string full_image_ref(std::string ref);

// The Ids of the images in a docker image inspect array that `refs` name, by
// tag or by digest, whatever short form either side uses (docker.io and
// "library/" implied, ":latest" for a reference without tag or digest).
std::set<std::string> image_ids_named(const nlohmann::json& inspect, const std::set<std::string>& refs);

// What the image passes keep: the images the instances use and those the
// creations in progress need (create/creation_images.h; `inspect_text` is
// the local image inspect text, `creating_dir` their directory).
std::set<std::string> images_kept(const std::vector<Container>& conts, const std::string& inspect_text,
                                  const std::string& creating_dir);

// Removes the dangling images (without a tag) that no creation in progress
// under `creating_dir` keeps, one `docker rmi` each (docker refuses those an
// instance uses): in place of docker's prune, which would take the image a
// creation checked once its tag has moved, or a setup build's newest step,
// before their docker create. The creations are read after the listing, so
// an image that was dangling and kept when listed stays. The removed ids.
std::vector<std::string> remove_dangling_images(const std::string& creating_dir, const ArgvRunner& run = {});

// Whose registry login pulls `ref`: a target instance with the same image
// reference and a login (its name and image_login); without one, a record
// named "C.0" with no login.
Container login_for_image(const std::vector<Container>& targets, const std::string& ref);

// One pull at a time, in a forked child that leads its own process group,
// ended after `limit`. The child's work is `pull` (ref, login) -> exit status.
class ImagePulls {
 public:
  using pull_fn = std::function<int(const std::string& ref, const Container& login)>;
  ImagePulls() = default;
  ~ImagePulls();
  ImagePulls(const ImagePulls&) = delete;
  ImagePulls& operator=(const ImagePulls&) = delete;

  // True while a pull runs (ends one that outlived its limit).
  bool busy();
  // Starts a pull unless one runs; false when busy or the fork failed.
  bool start(const std::string& ref, const Container& login, const pull_fn& pull,
             std::chrono::seconds limit = std::chrono::hours(2));
  const std::string& current() const { return ref_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string ref_;
  std::chrono::steady_clock::time_point deadline_;
};

// The default pull, run in the pull child: a docker context of its own
// (private configuration directory beneath `work_dir`/configs, logged in with
// `login`'s image_login, removed afterwards), then docker pull bounded to
// `limit`. The exit status of the pull; 1 when the login failed.
int pull_image_private(const std::string& ref, const Container& login, const std::string& work_dir,
                       std::chrono::seconds limit = std::chrono::hours(2));

// The image diff's memory between runs.
struct ImageSync {
  std::set<std::string> refused;  // removals docker refused since the last listing
  bool instances_known = false;   // the last instance listing worked and named every image in use
  InspectMemo inspected;          // images that need more than a batch run of docker inspect
  ImagePulls pulls;
  ImagePulls::pull_fn pull;       // empty: pull_image_private
  ArgvRunner docker;              // the removals' docker commands; empty: run_docker_query
};

}  // namespace tarn
