// Helpers of the controller's receiving side that are not members of the
// daemon object: the framing step, the readable-byte count, the checks that
// decide whether a message may act, and the seams the tests replace.
//
// Everything here runs on the main thread of the process that owns the link,
// except the task runner, which runs in the child forked for a task.
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/NetStream.h"

namespace tarn {

class Ostrid;

// The framing of one read: appends the n bytes of the daemon's read buffer to
// its partial input and returns every complete, non-empty message in order,
// leaving the text after the last delimiter as the new partial input. A set
// error closes the daemon's stream and returns nothing. Dispatches nothing,
// so the caller may hold the stream mutex.
std::vector<std::string> take_messages(Ostrid& o, const asio::error_code& ec, std::size_t n);

// Bytes the main loop may read from the stream without waiting: the TLS
// layer's decrypted bytes, else 4194304 when the TLS layer holds record data
// it has not yet decrypted, else what the socket reports readable. Errors
// and a closed socket give 0. Takes the stream's own mutex.
int readable_count(NetStream& stream);

// Whether the current link may carry orders ("Command", "Task",
// "ExportContainer", "p2p_key"): a TLS link, or a cleartext one that the
// operator asked for with try_tls_first=0.
bool link_is_verified(const Ostrid& o);

// The instance named by a "sudo echo C." command: the text from the first
// "C." after "sudo echo " up to the next blank. No value when the command has
// no such part or the name is not an instance name.
std::optional<std::string> dispatched_instance_name(const std::string& cmd);

// A parser's error text without the part that quotes the input ("last
// read: ..."), which may hold secrets of the message.
std::string error_text_without_input(const std::exception& e);

// Replaceable steps of the dispatch, for tests. Empty members take the
// daemon's own.
struct DispatchSeams {
  // Runs one controller task in the child forked for it.
  std::function<void(Ostrid&, nlohmann::json)> run_task;
  // The instance diff that a "ContainerList" starts.
  std::function<bool(Ostrid&)> diff_conts;
};
DispatchSeams& dispatch_seams();

}  // namespace tarn
