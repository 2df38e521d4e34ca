// The names libfuse hides open files under. An open file that loses its
// last name through the mount (an unlink, a rename over it) keeps a hidden
// name in the same directory until its last close: ".fuse_hidden" and
// sixteen hex digits. Giving it that name makes no new name of the
// renter's, nor does the rename that libfuse makes right after, on the
// same thread, for the request whose target it hid: neither is refused at
// a full quota that still holds the room they may take.
#pragma once

#include <optional>
#include <string>

namespace tarn {

// True when the rename of `from` to `to` (full paths) gives a hidden name.
bool is_hiding(const std::string& from, const std::string& to);

struct hidden_name {
  std::string name;  // the name the file lost (full path)
  std::string as;    // its hidden name (full path)
};

// This thread gave `name` the hidden name `as`.
void hidden_by_this_thread(const std::string& name, const std::string& as);
// What this thread hid in the request it serves; forgotten once asked, so
// only the change of names that comes right after the hiding sees it.
std::optional<hidden_name> take_hidden_by_this_thread();
// The kernel looked `full` up and found nothing: a request that comes now
// is the renter's own, not the rest of one that hid `full`.
void hidden_name_looked_up(const char* full);

}  // namespace tarn
