// The daemon's two timer jobs that keep its picture of docker fresh: the
// periodic inspection of every image and instance, and the instance-list
// report "ContainerList2" to the controller.
#include <chrono>
#include <optional>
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

}  // namespace

bool Ostrid::docker_inspect_and_update_all() {
  const auto t0 = std::chrono::steady_clock::now();
  get_deflog()->debug("docker_inspect_and_update_all: starting");
  try {
    // The controller hears from us after every batch of a long pass.
    auto keepalive = [this] { sendmsg("keepalive", nlohmann::json("")); };

    // An image or instance whose own inspection fails keeps what the daemon
    // knew of it; only a listing docker did not answer keeps everything.
    std::optional<std::string> images;
    if (auto objects = inspect_local_images(local_img_inspect_, img_sync_.inspected, keepalive))
      images = inspect_text_of(*objects);
    bool complete = images.has_value();
    if (images) ImgList2(&*images);
    const bool listed = cur_conts_.ListWith(keepalive);
    if (!listed) complete = false;
    // Image removals trust the instance list only after a good listing that
    // names the image of every instance.
    img_sync_.instances_known = listed && cur_conts_.images_known();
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
