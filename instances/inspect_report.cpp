// The daemon's two timer jobs that keep its picture of docker fresh: the
// periodic inspection of every image and instance, and the instance-list
// report "ContainerList2" to the controller.
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/log.h"
#include "instances/OstridList.h"

namespace tarn {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool all_hex(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > 300) line.resize(300);
  return line;
}

}  // namespace

std::optional<std::vector<std::string>> list_image_ids(const ArgvRunner& run) {
  ExecOut r = run ? run({"docker", "images", "-q"}) : run_docker_query({"docker", "images", "-q"});
  if (r.status != 0) {
    get_deflog()->error("docker_inspect_and_update_all: image listing failed, exit {}: {}", r.status,
                        first_line(r.err));
    return std::nullopt;
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string id = line.substr(0, line.find(' '));
    if (!all_hex(id)) {
      get_deflog()->warn("docker_inspect_and_update_all: skipped an image line without an id: {}", first_line(line));
      continue;
    }
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

namespace {

// Docker's answer for the listed objects of one kind, or no value when docker
// did not answer the listing or the inspection: then the daemon keeps what it
// knew.
std::optional<nlohmann::json> inspect_all(const std::optional<std::vector<std::string>>& ids, const char* what,
                                          const std::function<void()>& batch_f) {
  if (!ids) return std::nullopt;
  bool ok = true;
  nlohmann::json objects = docker_inspect_batched_array(*ids, 10, batch_f, &ok);
  if (!ok) {
    get_deflog()->error("docker_inspect_and_update_all: {} inspection failed", what);
    return std::nullopt;
  }
  return objects;
}

}  // namespace

bool Ostrid::docker_inspect_and_update_all() {
  const auto t0 = std::chrono::steady_clock::now();
  get_deflog()->debug("docker_inspect_and_update_all: starting");
  try {
    // The controller hears from us after every batch of a long pass.
    auto keepalive = [this] { sendmsg("keepalive", nlohmann::json("")); };

    std::optional<std::string> images;
    if (auto objects = inspect_all(list_image_ids(), "image", keepalive))
      images = inspect_text_of(*objects);
    // The instance objects go to the list as parsed (about a megabyte for 50
    // instances; a text of them parsed again doubled the daemon's peak).
    std::optional<nlohmann::json> containers =
        inspect_all(OstridList::list_instance_ids("docker_inspect_and_update_all:"), "container", keepalive);

    bool complete = images && containers;
    if (images) ImgList2(&*images);
    const bool listed = containers && cur_conts_.ListObjects(std::move(*containers));
    if (!listed) complete = false;
    // Image removals trust the instance list only after a good listing.
    img_sync_.instances_known = listed;
    // The cache works from the image list; a stale one must not drive removals.
    if (images) update_image_cache(now_seconds());

    if (!complete) {
      get_deflog()->error("docker_inspect_and_update_all: docker did not answer in full; kept the last lists");
      return false;
    }
    get_deflog()->debug("docker_inspect_and_update_all: completed in {} seconds",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return true;
  } catch (const std::exception& e) {
    get_deflog()->error("docker_inspect_and_update_all exception: {}", e.what());
  } catch (...) {
    get_deflog()->error("docker_inspect_and_update_all exception(unknown)");
  }
  return false;
}

bool Ostrid::SendConList2() {
  nlohmann::json list;
  try {
    list = cur_conts_.conList2();
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("exception SendConList2: ") + e.what());
    return true;
  } catch (...) {
    get_deflog()->error("exception(unknown) SendConList2: ");
    return true;
  }

  try {
    for (const auto& item : list) {
      std::string name = item.at("Name").get<std::string>();
      if (is_valid(item, "timed_out") && item.at("timed_out").get<bool>())
        SendContainerFailure(name, "VM startup timed out.", "CStartFailure", false);
    }
  } catch (const std::exception& e) {
    get_deflog()->error("SendConList2() error while processing dead containers: {}", e.what());
  } catch (...) {
    get_deflog()->error("exception(unknown) SendConList2: ");
    return true;
  }

  try {
    get_deflog()->debug("SendConList2 sending {} containers.", cur_conts_.conts.size());
    // Only a report that left counts as sent; otherwise the short interval
    // keeps offering it.
    if (sendmsg("ContainerList2", list)) conlist_sent_version_ = conlist_version_;
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("exception SendConList2: ") + e.what());
  } catch (...) {
    get_deflog()->error("exception(unknown) SendConList2: ");
  }
  return true;
}

}  // namespace tarn
