// The instance export ("ExportContainer"): docker commit of an instance to
// the name push_to/image_name, both the renter's text. Other creations find
// images by their names, so an export never takes a name the host uses:
//   - a name of a setup layer's form (its last path component "ssh",
//     "jupyter" or "args") or in a repository the host itself runs images
//     of by name (instances/host_images.h), at every spelling docker reads
//     as that name;
//   - a name that a listed or target instance uses (its image; a target's
//     setup-layer name too), compared in docker's full form;
//   - a name an image on this host holds, unless an export made that image:
//     its commit message says so, and it has a parent, which only a local
//     commit gives (a pulled image's message is its author's to write);
//   - a digest, which no commit can take.
// A refusal is logged with its reason and commits nothing. The check and the
// commit run in a forked child that nobody waits for.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "instances/OstridList.h"
#include "instances/records.h"

namespace tarn {

// Time bound of an export's docker commit.
inline constexpr std::chrono::minutes kExportBound{60};

// The start of the commit message of an export ("ostrid export of C.7").
inline constexpr const char* kExportMark = "ostrid export of ";

// The export's command: docker commit -m "<mark><instance>" <instance>
// <push_to>/<image_name>. No value (and a log line) when the instance name or
// the image reference is not valid; nlohmann's type error when a member is
// missing or not a string.
std::optional<std::vector<std::string>> export_container_argv(nlohmann::json msg);

// The names the instances use: each listed instance's image (as the instance
// list reads it) and each target's image and, for a setup-layer run type,
// its derived image name.
std::set<std::string> names_in_use(const std::vector<Container>& listed, const std::vector<Container>& targets);

// Why `ref` (an image reference) may not be an export's name, or nothing
// when it may. `in_use` as names_in_use gives it; `run` runs docker's image
// inspect (run_docker_query when empty). Docker not telling whether an
// image holds the name refuses it.
std::optional<std::string> export_refusal(const std::string& ref, const std::set<std::string>& in_use,
                                          const ArgvRunner& run = {});

// One export as its child runs it: the instances docker lists now (the given
// `listed` too, and alone when the listing fails) and `targets` decide the
// names in use; a refused name is logged and nothing runs; else the commit,
// bounded by kExportBound. `run` replaces the docker runner (listing, image
// inspect, commit).
struct ExportOutcome {
  bool committed = false;
  std::string refusal;  // empty unless refused
};
ExportOutcome run_export(const std::vector<std::string>& argv, const std::vector<Container>& listed,
                         const std::vector<Container>& targets, const ArgvRunner& run = {});

// "ExportContainer": export_container_argv, then run_export in a forked
// child that nobody waits for. Throws like export_container_argv.
void OnExportContainer(nlohmann::json msg, const std::vector<Container>& listed,
                       const std::vector<Container>& targets);

}  // namespace tarn
