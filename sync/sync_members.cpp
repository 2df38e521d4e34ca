// Daemon members of the instance sync: the instance diff, the copy-access
// sshd and the SSH-key overrides (images: sync/images.cpp; the export:
// sync/export.cpp).
#include <fstream>

#include "daemon/Ostrid.h"
#include "foundation/log.h"
#include "foundation/fileutil.h"
#include "sync/rsync_sshd.h"

namespace tarn {

bool Ostrid::launch_rsync_sshd() {
  get_deflog()->debug("launch_rsync_sshd sshd_port:{} [{}-{}]", port_last_, port_first_, port_last_);
  SshdSetup setup;
  setup.state_root = seams_.state_root;
  if (auto it = conf_.find("copy_login"); it != conf_.end() && !it->second.empty()) setup.login = it->second;
  return tarn::launch_rsync_sshd(port_last_, setup);
}

void Ostrid::refresh_copy_access() {
  copy_access_.refresh(
      targ_conts_, cur_conts_.conts,
      [this](const Container& c) { return unfinished_.finished(c, cur_conts_.runner()); },
      state_path(".ssh/authorized_keys"), state_path("data/"));
}

void Ostrid::load_target(std::string path) {
  const std::string text = tarn::file_to_string(path);
  if (text.empty()) return;
  try {
    targ_conts_ = nlohmann::json::parse(text).get<std::vector<Container>>();
  } catch (const std::exception& e) {
    get_deflog()->warn("load_target {}: {}", path, e.what());
    return;
  }
  size_t keyed = 0;
  for (const auto& t : targ_conts_)
    if (t.SSHpubkey_.size() > 4) ++keyed;
  get_deflog()->info("targ_conts_ 1679 {}", keyed);
}

std::vector<Container> Ostrid::overrideSSH(std::vector<Container> targets) {
  std::ifstream in(wd_path("container_data.json"));
  if (!in) return targets;
  nlohmann::json doc;
  try {
    in >> doc;  // one value; text after it is ignored
  } catch (const std::exception& e) {
    get_deflog()->warn("Could not read container_data.json: {}", e.what());
    return targets;
  }
  if (!doc.is_object()) return targets;
  // A key that is not a text throws, and the caller keeps what it had.
  std::vector<Container> out = std::move(targets);
  for (auto& c : out) {
    auto it = doc.find(c.name_);
    if (it != doc.end()) c.SSHpubkey_ = it->get<std::string>();
  }
  return out;
}

}  // namespace tarn
