// Daemon members of the host reporting: statistics, image, GPU, link,
// bandwidth and system reports, and the machine-info checksum.
#include "daemon/Ostrid.h"
#include "foundation/log.h"

namespace tarn {
namespace {
void not_built(const char* what) { get_deflog()->debug("{}: host reporting is not built yet", what); }
}  // namespace

bool Ostrid::SendConStats2() {
  not_built("SendConStats2");
  return true;
}

void Ostrid::send_cont_stats_async(Container, std::string) { not_built("send_cont_stats_async"); }

bool Ostrid::bandwidthTest2(int) {
  not_built("bandwidthTest2");
  return true;
}

bool Ostrid::send_sys_info() {
  not_built("send_sys_info");
  return true;
}

bool Ostrid::send_nvidia_smi() {
  not_built("send_nvidia_smi");
  return true;
}

bool Ostrid::nvidia_smi_nvlink() {
  not_built("nvidia_smi_nvlink");
  return true;
}

bool Ostrid::send_nvidia_smi_nvlink(nlohmann::json) {
  not_built("send_nvidia_smi_nvlink");
  return true;
}

bool Ostrid::SendImgList2() {
  not_built("SendImgList2");
  return true;
}

void Ostrid::VerifySendMachInfo() { not_built("VerifySendMachInfo"); }

}  // namespace tarn
