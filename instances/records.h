// Plain records of instances and images, and their JSON readers.
//
// One reader serves the controller's lists and docker's inspect output. The
// single-record readers take what they find and leave defaults for the rest;
// errors of the JSON library (wrong type, missing member) reach the caller.
// The list readers are the border: they skip, with one log line, a record
// whose name or image reference must never reach a command or a path.
// Everything here is a pure function of its input; any thread may use it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarn {

using json = nlohmann::json;

// An instance's port forwarder. port_ is -1 when the controller's forwarder
// object has no port, and stays 0 when the entry has no forwarder at all.
struct Forwarder {
  std::string host_;
  int32_t port_ = 0;
  std::string jupyter_path_;
  std::string key_;

  bool operator==(const Forwarder&) const = default;
};

// One instance, as the controller wants it or as docker holds it.
struct Container {
  std::string name_;
  std::string id_;
  std::string SSHpubkey_;
  std::string onstart_init_;
  std::string status_;
  std::string StartedAt_;
  std::string Created_;  // docker's creation time of the container
  std::map<std::string, std::string> labels_;
  // The creation label (kCreationLabel) the container carries where its
  // image's labels could not be read: it may be the image's own (a renter's),
  // so it is not among labels_; "" otherwise. Set by the instance list.
  std::string unchecked_creation_label_;
  // Docker listed the instance but its inspection failed at the last listing
  // (too slow, refused, or its image's labels could not be read): the record
  // is its last good one, or holds only the listing's name and id. Nothing
  // that depends on what could not be read is derived for it. Set by the
  // instance list.
  bool inspection_failed_ = false;
  Forwarder forwarder_;
  std::string base_image_;
  std::string image_id_;  // docker's image Id of the container (after "sha256:")
  std::vector<std::string> image_args_;
  std::string image_runtype_;
  std::string image_login_;
  std::map<std::string, std::string> env_;
  int32_t storage_size_ = 0;
  std::vector<int32_t> gpu_idxs_;     // set by the GPU layer
  std::string writeable_path_;        // set by the instance list
  // Host directories of the anonymous volumes docker made for the image's
  // VOLUME lines; set by the instance list.
  std::vector<std::string> anon_volumes_;
  int32_t port_first_ = 0;
  int32_t port_last_ = 0;
  std::set<int32_t> host_ports_;

  bool operator==(const Container&) const = default;
};

// The label of an instance the daemon created from an image by its id: the
// reference the creation was asked for (for a setup-layer instance, its
// derived image's name). Docker then shows the id as the container's image,
// and the instance list reads this label in its place.
inline constexpr const char* kRequestedImageLabel = "ostrid.image";

// The label of a container that is finished only once /.launch is in it (the
// setup-layer variants: the entry point waits for that file):
// "<pid>:<start ticks>:<boot id>" of the creation that made it.
inline constexpr const char* kCreationLabel = "ostrid.creation";

// "sha256:" and 64 lower-case hexadecimal digits: an image id as docker
// shows it for a container created from one.
bool is_full_image_id(const std::string& s);

// One image of the target or local image list.
struct Image {
  std::string name_;
  std::string id_;
  double size_ = 0;
  double date_ = 0;  // set by the local image list
  std::vector<std::pair<int32_t, std::string>> exposed_ports_;

  bool operator==(const Image&) const = default;
};

// A shared pointer keyed by the pointee's id. Copies share the pointee; a
// move leaves the source empty.
template <class T>
struct sptr {
  std::string id_;
  std::shared_ptr<T> ptr_;

  sptr() = default;
  sptr(std::string id, std::shared_ptr<T> ptr) : id_(std::move(id)), ptr_(std::move(ptr)) {}
  sptr(const sptr&) = default;
  sptr& operator=(const sptr&) = default;
  sptr(sptr&& o) noexcept : id_(std::move(o.id_)), ptr_(std::move(o.ptr_)) { o.id_.clear(); }
  sptr& operator=(sptr&& o) noexcept {
    if (this != &o) {
      id_ = std::move(o.id_);
      ptr_ = std::move(o.ptr_);
      o.id_.clear();
    }
    return *this;
  }
};

// True when j is an object with a member `key` that is not null.
bool is_valid(const json& j, const char* key);

// The member converted to T when is_valid(j, key), else the fallback. A member
// of another type fails with the library's type error.
template <class T>
T get(const json& j, const char* key, const T& fallback) {
  if (is_valid(j, key)) return j.at(key).template get<T>();
  return fallback;
}

void from_json(const json& j, Forwarder& f);
void from_json(const json& j, Container& c);
void from_json(const json& j, sptr<Image>& p);

// List readers. A value that is not an array fails with the library's type
// error. An element whose name is not an instance name, or whose image is not
// a valid reference, is logged once and left out; the rest are kept in order.
void from_json(const json& j, std::vector<Container>& list);
// The same reader for a list the caller gives up (a received message): the
// environments' names and values are moved out of `j` instead of copied.
std::vector<Container> take_container_list(json&& j);
void from_json(const json& j, std::vector<sptr<Image>>& list);

// Pieces of the list reader, for the reader of a received message that reads
// the records while the message is parsed (instances/list_message.h).
//
// One "env" pair read into `env` as the record reader reads it (with `take`
// the texts are moved out of `kv`); a malformed pair fails with the library's
// error.
void read_env_pair(const json& kv, std::map<std::string, std::string>& env, bool take);
// A record's environment read apart from its other members: the pairs, or the
// error its reading raised.
struct EnvRead {
  std::map<std::string, std::string> pairs;
  std::exception_ptr failed;
};
// The record reader, the environment taken from `env` (when not null) instead
// of the member "env" of `j`, at the point where the reader reads it.
void read_container_apart(const json& j, Container& c, EnvRead* env);
// The list reader's end for records read one by one: the records that pass
// the border (rejections logged as the list reader logs them), then the error
// of the record that failed to read, when one did.
std::vector<Container> keep_listed(std::vector<Container> read, std::exception_ptr failed);

// The border checks of the list readers, for callers that read records one at
// a time (the instance list). Each logs a rejection once per distinct value.
bool accept_instance_name(const std::string& name);
bool accept_image_reference(const std::string& ref);

}  // namespace tarn
