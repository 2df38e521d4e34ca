// The image repositories the host itself runs by name, in one list. Docker
// resolves such a name to whatever local image holds it, so a name the daemon
// gives on a renter's behalf (an export) never takes one of them; what the
// host runs from them it runs by the id its own pull checked.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The VM runner's repository, at the registry host the configuration names
// (setting "vm_runner_registry").
inline constexpr std::string_view kVmRunnerRepository = "tarnix/kvm";

// The GPU bandwidth tests' repository on docker's own registry, and the
// images of the NVIDIA and AMD layers.
inline constexpr std::string_view kBandwidthTestRepository = "tarnix/test";
inline const std::string kBandwidthTestImageNvidia = std::string(kBandwidthTestRepository) + ":bandwidth-test-nvidia";
inline const std::string kBandwidthTestImageAmd = std::string(kBandwidthTestRepository) + ":bandwidth-test-amd";

struct HostRepository {
  std::string_view path;      // repository path, without registry host or tag
  std::string_view registry;  // as docker's full form names it; "" at any registry host
  std::string_view what;      // for a refusal
};

inline constexpr HostRepository kHostRepositories[] = {
    // The runner's registry is a setting: the repository is the host's at
    // every registry.
    {kVmRunnerRepository, "", "the VM runner's repository"},
    {kBandwidthTestRepository, "docker.io", "the GPU bandwidth tests' repository"},
};

// The list's entry for a repository given as docker's full form splits it
// (registry host "docker.io" for docker's own, path with "library/" for an
// official image), or nullptr when the host runs nothing by that name.
const HostRepository* host_repository(std::string_view registry, std::string_view path);

}  // namespace tarn
