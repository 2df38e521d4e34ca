/*
 * Returns the first host repository entry whose path matches, where an entry's empty registry
 * matches any registry host.
 */
#include "instances/host_images.h"

namespace tarn {

const HostRepository* host_repository(std::string_view registry, std::string_view path) {
  for (const auto& r : kHostRepositories)
    if (r.path == path && (r.registry.empty() || r.registry == registry)) return &r;
  return nullptr;
}

}  // namespace tarn
