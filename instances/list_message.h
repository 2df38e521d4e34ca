// The reader of a received "ContainerList" message that reads its records
// while the message is parsed, without a document of the whole message: a
// list of a few hundred instances fills megabytes, nearly all of it
// environment texts, which go from the parser straight into the records.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "instances/records.h"

namespace tarn {

// What a "ContainerList" message holds, read as the document reader reads it.
struct ReceivedContainerList {
  // "msg" printed as the library prints it with an indentation of 4 blanks.
  std::string printed;
  // The records of "msg" in order, before the border's checks (keep_listed),
  // up to the first one that failed to read.
  std::vector<Container> read;
  // That record's error, if one failed.
  std::exception_ptr failed;
};

// Reads `text` when it is an object whose "type" is "ContainerList" and whose
// "msg" is an array, each member once, in either order. A text that is not
// JSON, or nested deeper than `max_depth` arrays and objects, fails as
// parse_json_limited fails on it. Any other message (another or a missing
// type, a "msg" that is not an array, a repeated "type" or "msg", not an
// object) gives nothing: the caller reads it as a document.
std::optional<ReceivedContainerList> read_container_list_message(const std::string& text, int max_depth);

}  // namespace tarn
