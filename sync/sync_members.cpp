// Daemon members of the instance sync: the instance diff, the copy-access
// sshd, the SSH-key overrides and the export (images: sync/images.cpp).
#include <fstream>

#include "daemon/Ostrid.h"
#include "foundation/exec.h"
#include "foundation/log.h"
#include "foundation/names.h"

namespace tarn {
namespace {
void not_built(const char* what) { get_deflog()->debug("{}: instance sync is not built yet", what); }
}  // namespace

bool Ostrid::diff_conts() {
  not_built("diff_conts");
  return true;
}

bool Ostrid::launch_rsync_sshd() {
  not_built("launch_rsync_sshd");
  return true;
}

void Ostrid::load_target(std::string) { not_built("load_target"); }

void Ostrid::garbage_collect_container_gpu_idxs(const std::vector<Container>&) {
  not_built("garbage_collect_container_gpu_idxs");
}

void Ostrid::garbage_collect_instance_logs(const std::vector<Container>&, const std::vector<Container>&) {
  not_built("garbage_collect_instance_logs");
}

std::vector<Container> Ostrid::overrideSSH(const std::vector<Container>& targets) {
  std::ifstream in(wd_path("container_data.json"));
  if (!in) return targets;
  nlohmann::json doc;
  try {
    in >> doc;  // one value; text after it is ignored
  } catch (const std::exception& e) {
    get_deflog()->warn("Could not read container_data.json: {}", e.what());
    return targets;
  }
  std::vector<Container> out = targets;
  if (!doc.is_object()) return out;
  for (auto& c : out) {
    auto it = doc.find(c.name_);
    if (it != doc.end()) c.SSHpubkey_ = it->get<std::string>();
  }
  return out;
}

std::optional<std::vector<std::string>> export_container_argv(nlohmann::json msg) {
  const std::string container = msg["container"].get<std::string>();
  const std::string image_name = msg["image_name"].get<std::string>();
  const std::string push_to = msg["push_to"].get<std::string>();
  if (!is_instance_name(container)) {
    get_deflog()->warn("ExportContainer: rejected instance name {}", container);
    return std::nullopt;
  }
  const std::string ref = push_to + "/" + image_name;
  if (!is_image_reference(ref)) {
    get_deflog()->warn("ExportContainer: rejected image reference {}", ref);
    return std::nullopt;
  }
  return std::vector<std::string>{"docker", "commit", container, ref};
}

void OnExportContainer(nlohmann::json msg) {
  auto argv = export_container_argv(std::move(msg));
  if (!argv) return;
  get_deflog()->info("ExportContainer: docker commit {} {}", (*argv)[2], (*argv)[3]);
  aexec_prog(*argv, {});
}

}  // namespace tarn
