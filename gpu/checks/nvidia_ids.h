// Names of NVIDIA GPUs as nvidia-smi, the container runtime and instances
// write them, and the checks every such name passes before it is stored,
// put into an instance's environment or handed to a command.
//
// Free of the daemon: the pass-through check program links this without the
// daemon's core. Pure functions, safe on any thread and in forked children.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Every GPU UUID token of `text`, left to right: "GPU-" followed by the
// longest run of lower-case letters, digits and "-" (upper-case letters end a
// token). Tokens are not checked; see is_gpu_uuid.
std::vector<std::string> parse_nvidia_list(const std::string& text);

// True for exactly "GPU-" followed by 8-4-4-4-12 lower-case hexadecimal
// digits, the form nvidia-smi gives. Anything else is refused wherever a
// stored or reported UUID is read.
bool is_gpu_uuid(std::string_view text);

// Highest host GPU index a stored or reported mapping may name: an index
// sizes tables, so a hostile one must not reach an allocation.
inline constexpr long long max_gpu_index = 1023;

// True for 0 <= index <= max_gpu_index.
bool is_gpu_index(long long index);

// True for a PCI bus id of the form nvidia-smi prints: 8 hex digits (domain),
// ":", 2 (bus), ":", 2 (device), ".", 1 (function); 16 characters in all.
bool is_pci_bus_id(std::string_view text);

// Parser of the stored list of boot-order PCI bus ids: one id per line (a
// final line break adds no line), each trimmed of white space; any line that
// is not a bus id, an empty one in the middle included, makes the whole list
// no value. The empty text is the empty list.
std::optional<std::vector<std::string>> deserialize_bus_id_array(std::string text);

}  // namespace tarn
