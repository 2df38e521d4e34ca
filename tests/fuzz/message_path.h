// The controller message path as one entry for the fuzzer and for the corpus
// regression test: bytes as they come off the link, cut into reads, framed at
// the delimiter, each message parsed and dispatched by the daemon, and the
// record readers run over every record a message carries.
//
// The daemon under test can do no harm: it has no link, so orders ("Command",
// "ExportContainer", "p2p_key") are refused as over an unverified link; the
// instance diff that a "ContainerList" starts is replaced by a no-op; and
// skip_nv keeps "Error_BWT" from sleeping. Its files live in a directory of
// its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "daemon/Ostrid.h"
#include "daemon/dispatch.h"
#include "instances/records.h"

namespace tarn::fuzz {

// Runs the single-record readers over one message's records; a reader's
// type error is the expected answer to a malformed record.
inline void read_records(const std::string& message) {
  nlohmann::json doc = nlohmann::json::parse(message, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto msg = doc.find("msg");
  if (msg == doc.end()) return;
  if (msg->is_array()) {
    for (const auto& item : *msg) {
      try {
        Container c;
        from_json(item, c);
      } catch (const nlohmann::json::exception&) {
      }
      try {
        sptr<Image> img;
        from_json(item, img);
      } catch (const nlohmann::json::exception&) {
      }
    }
  } else if (msg->is_object()) {
    auto cmd = msg->find("command");
    if (cmd != msg->end() && cmd->is_array()) {
      for (const auto& part : *cmd)
        if (part.is_string()) dispatched_instance_name(part.get<std::string>());
    }
  }
}

class MessagePath {
 public:
  // `dir` must exist; the daemon's working directory and state root go in it.
  explicit MessagePath(const std::string& dir) {
    const std::string work = dir + "/work";
    const std::string state = dir + "/state";
    ::mkdir(work.c_str(), 0700);
    ::mkdir(state.c_str(), 0700);
    conf_t conf{{"skip_nv", "true"}, {"skip_dmi", "true"}, {"installpath", work + "/"}, {"machineid_fn", "machine_id"}};
    OstridSeams seams;
    seams.state_root = state;
    seams.work_dir = work;
    dispatch_seams().diff_conts = [](Ostrid&) { return true; };
    daemon_ = std::make_unique<Ostrid>(conf, false, seams);
    // The whole point of the set-up: never run what the input orders.
    if (link_is_verified(*daemon_)) throw std::logic_error("message path harness: orders would be obeyed");
  }

  // One input: its first byte picks the size of the reads, the rest is the
  // byte stream from the controller. Every input starts with empty framing.
  void run(const std::uint8_t* data, std::size_t size) {
    Ostrid& o = *daemon_;
    o.partial_.clear();
    if (size == 0) return;
    const std::size_t chunk = 1 + static_cast<std::size_t>(data[0]) * 67;
    for (std::size_t off = 1; off < size; off += chunk) {
      const std::size_t n = std::min(chunk, size - off);
      std::memcpy(o.read_buf_.data(), data + off, n);
      for (const auto& m : take_messages(o, asio::error_code(), n)) {
        o.handle_message(m);
        read_records(m);
      }
    }
    o.partial_.clear();
  }

  Ostrid& daemon() { return *daemon_; }

 private:
  std::unique_ptr<Ostrid> daemon_;
};

}  // namespace tarn::fuzz
