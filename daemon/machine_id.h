// The machine id: 64 random hexadecimal characters that name this host to
// the controller and serve as its web API key, kept in one file across
// restarts. Losing it silently would give the host a new identity, so only a
// file that is really missing is replaced; anything odd stops start-up.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace tarn {

// What reading the id file gave.
struct MachineIdRead {
  enum Status { kOk, kMissing, kFailed };
  Status status = kFailed;
  std::string text;   // kOk: the whole file
  std::string error;  // kFailed: why
};
using machine_id_reader = std::function<MachineIdRead(const std::string& path)>;

// Start-up must stop: the operator has to look at the id file.
struct MachineIdError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the file; kMissing only when it does not exist (ENOENT).
MachineIdRead read_machine_id_file(const std::string& path);

// 64 lower-case hexadecimal characters from the kernel's generator.
std::string new_machine_id();

// Writes `id` so that a crash leaves the old file or the new one whole:
// a temporary file (mode 0600), fsync, rename over `path`, fsync of the
// directory. `before_rename` runs between the write and the rename (a test
// stops the process there). Throws MachineIdError on any failure.
void write_machine_id(const std::string& id, const std::string& path,
                      const std::function<void()>& before_rename = {});

// The id for `path`: the file's whole text when it holds at least 64
// characters; a new id, written, when the file is missing and its directory
// exists. Throws MachineIdError when the file cannot be read, is shorter, or
// its directory is missing, and when a new id cannot be written. An empty
// path gives a fresh id and writes nothing.
std::string load_machine_id(const std::string& path, const machine_id_reader& read = read_machine_id_file);

}  // namespace tarn
