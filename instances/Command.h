// Kinds of instance command that the instance diff derives and the command
// manager runs, one forked child per (instance, kind) at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn {

// Scoped: the kinds share their names with the step functions tarn::Stop and
// tarn::Destroy. A pause runs under the kind Stop.
enum class Command : int32_t {
  Create = 0,
  Start = 1,
  Stop = 2,
  Destroy = 3,
  SSHPubkey = 4,
};

inline constexpr std::size_t COMMAND_COUNT = 5;

// Indexed by Command.
inline constexpr std::array<std::string_view, COMMAND_COUNT> Command_Names{
    "Create", "Start", "Stop", "Destroy", "SSHPubkey"};

// Seconds after which a command whose child has not delivered is started
// again (the old child is left alone). Indexed by Command.
inline constexpr std::array<double, COMMAND_COUNT> COMMAND_TIMEOUT{5000, 10, 10, 20, 20};

// Name of a kind; "unknown" for a value outside the table, so a stray value
// read from a pipe cannot index past it.
constexpr std::string_view command_name(Command c) {
  auto i = static_cast<std::size_t>(c);
  return i < COMMAND_COUNT ? Command_Names[i] : std::string_view("unknown");
}

constexpr double command_timeout(Command c) {
  auto i = static_cast<std::size_t>(c);
  return i < COMMAND_COUNT ? COMMAND_TIMEOUT[i] : 0.0;
}

}  // namespace tarn
