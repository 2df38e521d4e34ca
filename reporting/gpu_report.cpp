/*
 * Parses the GPU report text, and only when it parses to a JSON object does it replace the last
 * report and update the maps that GpuFigures refers to. Because GpuFigures holds references,
 * passing it by value still writes the caller's maps. The index set is rebuilt from "inserts".
 */
#include "reporting/gpu_report.h"

#include <cstdlib>
#include <stdexcept>

#include "foundation/log.h"

namespace tarn {

void take_gpu_report(const std::string& text, nlohmann::json& last, GpuFigures figures) {
  nlohmann::json doc = nlohmann::json::parse(text);
  if (!doc.is_object()) throw std::runtime_error(std::string("GPU report is a JSON ") + doc.type_name() + ", not an object");
  last = std::move(doc);
  last.erase("uuid_idx_mapping");
  figures.idxs.clear();
  if (last.contains("inserts")) {
    for (const auto& e : last.at("inserts")) figures.idxs.insert(e.at("idx").get<int>());
  } else {
    get_deflog()->error("nvidia_smi() GPUs not found?");
  }
  const std::pair<const char*, std::map<int, float>*> maps[] = {
      {"gpu_util", &figures.util}, {"gpu_temp", &figures.temp}, {"vmem_usage", &figures.mem}};
  for (const auto& [key, map] : maps) {
    if (!last.contains(key)) continue;
    // Keys are GPU indexes as text, converted with strtol; a non-numeric key becomes index 0.
    for (const auto& [k, v] : last.at(key).items())
      (*map)[static_cast<int>(std::strtol(k.c_str(), nullptr, 10))] = v.get<float>();
  }
}

}  // namespace tarn
