#include "instances/inspection.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "foundation/json_out.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "instances/OstridList.h"

namespace tarn {

using json = nlohmann::json;

namespace {

constexpr int kTimedOut = 124;
// Ids of timed-out batches are asked alone until this many runs of one id
// have outlived the bound in a call: one stuck instance fails alone, a stuck
// engine does not cost a bound per id.
constexpr int kAloneTimeOutsPerCall = 2;

// First line of a program's error text, short enough for one log line.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > 300) line.resize(300);
  return escape_controls(line);
}

std::optional<json> parse_array(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  return j;
}

std::vector<std::string> inspect_argv(const std::vector<std::string>& ids) {
  std::vector<std::string> argv = {"docker", "inspect", "--"};
  argv.insert(argv.end(), ids.begin(), ids.end());
  return argv;
}

// Both clients say so on standard error for an id that names nothing.
bool names_nothing(const ExecOut& r) { return r.err.find("No such object") != std::string::npos; }

bool past_bound(const ExecOut& r) { return r.too_large || r.out.size() + r.err.size() > kInspectRunBytes; }

std::string why(const ExecOut& r) {
  if (past_bound(r)) return "output past " + std::to_string(kInspectRunBytes) + " bytes";
  if (r.status == kTimedOut) return "timed out";
  if (r.status == 0) return "output is not a JSON array";
  return "docker inspect exit " + std::to_string(r.status) + ": " + first_line(r.err);
}

// The template's test for the labels the daemon reads (its own, and the
// image a creation asked for), each value no longer than a daemon label's.
std::string read_labels_template() {
  std::string keys;
  auto add_key = [&keys](std::string_view k) { keys += " (eq $k \"" + std::string(k) + "\")"; };
  for (auto k : kVmRunnerLabelKeys) add_key(k);
  add_key(kCreationLabel);
  add_key(kRequestedImageLabel);
  keys += " (eq (printf \"%." + std::to_string(kVmPortLabelPrefix.size()) + "s\" $k) \"" +
          std::string(kVmPortLabelPrefix) + "\")";
  return "{ {{- $l := \"\"}}{{range $k, $v := .Config.Labels}}{{if or" + keys + "}}{{if le (len $v) " +
         std::to_string(kMaxDaemonLabelValue) + "}}{{$l}}{{json $k}}:{{json $v}}{{$l = \",\"}}{{end}}{{end}}{{end}}}";
}

std::string read_env_template() {
  std::string names;
  for (auto n : kListedEnvNames) {
    const std::string name(n);
    names += " (eq . \"" + name + "\") (eq (printf \"%." + std::to_string(name.size() + 1) + "s\" .) \"" + name +
             "=\")";
  }
  return "[{{$e := \"\"}}{{range .Config.Env}}{{if or" + names + "}}{{$e}}{{json .}}{{$e = \",\"}}{{end}}{{end}}]";
}

// The templates run on the client's own records of docker's answer, whose
// members are named as docker's inspect output names them but for the id
// (ID); a template that fails there would run again on the raw answer, in
// which the id's "ID" is missing, so it fails instead of reading otherwise.
//
// Every member that a reader of listed containers takes from docker's
// inspect object (records, writable path, volumes and binds, the
// instance-list report), in the same shape.
const std::string& container_fields_template() {
  static const std::string t =
      R"({"Id":{{json .ID}},"Created":{{json .Created}},"Name":{{json .Name}},"Image":{{json .Image}},)"
      R"("State":{"Status":{{json .State.Status}},"StartedAt":{{json .State.StartedAt}}},)"
      R"("Config":{"Image":{{json .Config.Image}},"Env":)" +
      read_env_template() + R"(,"Labels":)" + read_labels_template() +
      R"(},"HostConfig":{"PortBindings":{{json .HostConfig.PortBindings}},)"
      R"("StorageOpt":{{json .HostConfig.StorageOpt}},"Binds":{{json .HostConfig.Binds}},)"
      R"("Mounts":{{json .HostConfig.Mounts}}},"NetworkSettings":{"Ports":{{json .NetworkSettings.Ports}}},)"
      R"("GraphDriver":{{json .GraphDriver}},"Mounts":{{json .Mounts}}})";
  return t;
}

// What the image list, the image diff, the label cache and the image report
// take from an image: id, names, size, date, platform, ports, the labels
// the daemon reads.
const std::string& image_fields_template() {
  static const std::string t =
      R"({"Id":{{json .ID}},"RepoTags":{{json .RepoTags}},"RepoDigests":{{json .RepoDigests}},)"
      R"("Created":{{json .Created}},"Size":{{json .Size}},"Architecture":{{json .Architecture}},)"
      R"("Os":{{json .Os}},"Config":{{if .Config}}{"ExposedPorts":{{json .Config.ExposedPorts}},"Labels":)" +
      read_labels_template() + R"(}{{else}}null{{end}}})";
  return t;
}

// One call of inspect_each: the runs, what they gave, and how many runs of
// one id outlived the time bound.
class Inquiry {
 public:
  Inquiry(InspectKind kind, const ArgvRunner& run, InspectMemo* memo, size_t step)
      : kind_(kind), run_(run), memo_(memo), step_(step) {}

  // One batch run; what it cannot answer in full is asked id by id.
  void batch(const std::vector<std::string>& ids, size_t start) {
    batch_failure_.clear();
    ExecOut r = run(inspect_argv(ids));
    if (ids.size() == 1) {
      whole(ids[0], r);
    } else if (r.status == kTimedOut) {
      for (const auto& id : ids) {
        if (timed_out_alone_ < kAloneTimeOutsPerCall) {
          whole(id, run(inspect_argv({id})));
          continue;
        }
        skip(id);
      }
    } else {
      std::optional<json> found = past_bound(r) ? std::nullopt : parse_array(r.out);
      if (r.status == 0 && found) {
        for (auto& o : *found) got.objects.push_back(std::move(o));
      } else {
        // Docker prints the objects it found even when it complains about
        // others: those stand, the rest are asked alone.
        std::set<std::string> have;
        std::vector<std::string> missing;
        for (const auto& id : ids) {
          const bool answered = found && std::any_of(found->begin(), found->end(),
                                                      [&](const json& o) { return object_matches(o, id); });
          if (!answered) missing.push_back(id);
        }
        if (found)
          for (auto& o : *found) {
            if (o.is_object() && o.contains("Id") && o["Id"].is_string()) have.insert(o["Id"].get<std::string>());
            got.objects.push_back(std::move(o));
          }
        for (const auto& id : missing) whole(id, run(inspect_argv({id})), &have);
      }
    }
    if (!batch_failure_.empty())
      get_deflog()->warn("docker_inspect_batched: Failed to inspect batch starting at index {}: {}", start,
                         batch_failure_);
  }

  // One id alone, as a whole object first.
  void alone(const std::string& id) {
    if (timed_out_alone_ < kAloneTimeOutsPerCall)
      whole(id, run(inspect_argv({id})));
    else
      skip(id);
  }

  // One id through the template of the fields the daemon reads.
  void fields(const std::string& id) {
    ExecOut r = run(inspect_fields_argv(kind_, id));
    if (r.status == 0 && !past_bound(r)) {
      json o = json::parse(r.out, nullptr, false);
      if (o.is_object() && o.contains("Id") && o["Id"].is_string()) {
        got.objects.push_back(std::move(o));
        return;
      }
      fail(id, "the fields docker printed are no inspect object");
      return;
    }
    if (r.status != 0 && names_nothing(r)) {
      gone(id);
      return;
    }
    if (r.status == kTimedOut) ++timed_out_alone_;
    fail(id, past_bound(r) ? "even the fields the daemon reads pass " + std::to_string(kInspectRunBytes) + " bytes"
                           : why(r));
  }

  Inspected got;

 private:
  // A runner that throws counts as a run docker did not answer.
  ExecOut run(const std::vector<std::string>& argv) {
    try {
      if (run_) return run_(argv);
      return run_argv_bounded(argv, kDockerQueryBound, {}, {}, kInspectRunBytes);
    } catch (const std::exception& e) {
      ExecOut failed;
      failed.err = e.what();
      return failed;
    }
  }

  // The answer of one id's own run. `have` holds the ids of objects already
  // taken (another listed name of the same object).
  void whole(const std::string& id, const ExecOut& r, std::set<std::string>* have = nullptr) {
    if (past_bound(r)) {
      get_deflog()->info("docker_inspect_batched: {} passes {} bytes; reading the fields the daemon uses",
                         escape_controls(id), kInspectRunBytes);
      note(id, InspectMemo::Ask::fields);
      fields(id);
      return;
    }
    std::optional<json> found = parse_array(r.out);
    if (r.status == 0 && found) {
      for (auto& o : *found) {
        const std::string oid = o.is_object() && o.contains("Id") && o["Id"].is_string() ? o["Id"].get<std::string>() : "";
        if (!have || oid.empty() || have->insert(oid).second) got.objects.push_back(std::move(o));
      }
      // One that takes a batch's share of the bound or more stays alone.
      note(id, r.out.size() * step_ > kInspectRunBytes ? InspectMemo::Ask::alone : InspectMemo::Ask::batch);
      return;
    }
    if (found && r.status != 0 && names_nothing(r)) {
      gone(id);
      return;
    }
    if (r.status == kTimedOut) ++timed_out_alone_;
    fail(id, why(r));
    note(id, InspectMemo::Ask::alone);
  }

  // Docker is taken as stuck for this call: the id fails without a run of
  // its own, and the next call asks it in a batch again (nothing showed it
  // is at fault).
  void skip(const std::string& id) {
    fail(id, "not asked alone: inspections of single ids already timed out in this listing");
    note(id, InspectMemo::Ask::batch);
  }

  void gone(const std::string& id) {
    get_deflog()->info("docker_inspect_batched: {} is gone, skipped", escape_controls(id));
    note(id, InspectMemo::Ask::batch);
  }

  void fail(const std::string& id, const std::string& reason) {
    get_deflog()->error("docker_inspect_batched: {} not inspected: {}", escape_controls(id), reason);
    if (batch_failure_.empty()) batch_failure_ = reason;
    got.failed.push_back(id);
  }

  void note(const std::string& id, InspectMemo::Ask how) {
    if (memo_) memo_->note(id, how);
  }

  InspectKind kind_;
  const ArgvRunner& run_;
  InspectMemo* memo_;
  size_t step_;
  int timed_out_alone_ = 0;
  std::string batch_failure_;  // the first failure of the batch at hand
};

}  // namespace

std::string without_sha256(const std::string& id) {
  static const std::string tag = "sha256:";
  return id.compare(0, tag.size(), tag) == 0 ? id.substr(tag.size()) : id;
}

bool is_docker_id(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

bool object_matches(const json& obj, const std::string& id) {
  if (!obj.is_object()) return false;
  std::string want = without_sha256(id);
  auto it = obj.find("Id");
  if (it != obj.end() && it->is_string()) {
    std::string have = without_sha256(it->get<std::string>());
    if (!want.empty() && have.compare(0, want.size(), want) == 0) return true;
  }
  auto nm = obj.find("Name");
  if (nm != obj.end() && nm->is_string() && (*nm == id || *nm == "/" + id)) return true;
  auto tags = obj.find("RepoTags");
  if (tags != obj.end() && tags->is_array())
    for (const auto& t : *tags)
      if (t.is_string() && t == id) return true;
  return false;
}

InspectMemo::Ask InspectMemo::ask(const std::string& id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? Ask::batch : it->second;
}

void InspectMemo::note(const std::string& id, Ask how) {
  if (how == Ask::batch)
    ids_.erase(id);
  else
    ids_[id] = how;
}

void InspectMemo::keep_only(const std::vector<std::string>& listed) {
  const std::set<std::string> keep(listed.begin(), listed.end());
  std::erase_if(ids_, [&](const auto& kv) { return !keep.count(kv.first); });
}

std::vector<std::string> inspect_fields_argv(InspectKind kind, const std::string& id) {
  return {"docker",
          "inspect",
          "--format",
          kind == InspectKind::container ? container_fields_template() : image_fields_template(),
          "--",
          id};
}

Inspected inspect_each(const std::vector<std::string>& ids, InspectKind kind, int n,
                       const std::function<void()>& batch_f, const ArgvRunner& run, InspectMemo* memo) {
  const size_t step = n > 0 ? static_cast<size_t>(n) : 1;
  Inquiry inquiry(kind, run, memo, step);
  // How each id is asked is settled before any run changes the memo.
  std::vector<InspectMemo::Ask> how(ids.size(), InspectMemo::Ask::batch);
  if (memo)
    for (size_t i = 0; i < ids.size(); ++i) how[i] = memo->ask(ids[i]);
  // Those known to need a run of their own first: their time-outs count
  // before a batch's ids are asked alone.
  for (size_t i = 0; i < ids.size(); ++i)
    if (!ids[i].empty() && how[i] == InspectMemo::Ask::alone) inquiry.alone(ids[i]);
  for (size_t start = 0; start < ids.size(); start += step) {
    std::vector<std::string> batch;
    for (size_t i = start; i < std::min(ids.size(), start + step); ++i)
      if (!ids[i].empty() && how[i] == InspectMemo::Ask::batch) batch.push_back(ids[i]);
    if (batch.empty()) continue;
    inquiry.batch(batch, start);
    if (batch_f) batch_f();
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (!ids[i].empty() && how[i] == InspectMemo::Ask::fields) inquiry.fields(ids[i]);
  return std::move(inquiry.got);
}

std::string docker_inspect_batched(const std::vector<std::string>& ids, int n, const std::function<void()>& batch_f,
                                   bool* ok, const ArgvRunner& run, InspectKind kind) {
  return inspect_text_of(docker_inspect_batched_array(ids, n, batch_f, ok, run, kind));
}

std::string inspect_text_of(const json& objects) { return objects.empty() ? "[]" : json_out(objects); }

json docker_inspect_batched_array(const std::vector<std::string>& ids, int n, const std::function<void()>& batch_f,
                                  bool* ok, const ArgvRunner& run, InspectKind kind) {
  Inspected got = inspect_each(ids, kind, n, batch_f, run);
  if (ok) *ok = got.failed.empty();
  return std::move(got.objects);
}

std::optional<std::vector<std::string>> list_image_ids(const ArgvRunner& run) {
  ExecOut r = run ? run({"docker", "images", "-q"}) : run_docker_query({"docker", "images", "-q"});
  if (r.status != 0) {
    get_deflog()->error("docker_inspect_and_update_all: image listing failed, exit {}: {}", r.status,
                        first_line(r.err));
    return std::nullopt;
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string id = line.substr(0, line.find(' '));
    if (!is_docker_id(id)) {
      get_deflog()->warn("docker_inspect_and_update_all: skipped an image line without an id: {}", first_line(line));
      continue;
    }
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

std::optional<json> inspect_local_images(const std::string& last_text, InspectMemo& memo,
                                         const std::function<void()>& batch_f, const ArgvRunner& run) {
  auto ids = list_image_ids(run);
  if (!ids) return std::nullopt;
  Inspected got = inspect_each(*ids, InspectKind::image, 10, batch_f, run, &memo);
  memo.keep_only(*ids);
  if (!got.failed.empty()) {
    const json last = json::parse(last_text, nullptr, false);
    for (const auto& id : got.failed) {
      const json* kept = nullptr;
      if (last.is_array())
        for (const auto& o : last)
          if (object_matches(o, id)) kept = &o;
      if (kept) got.objects.push_back(*kept);
      get_deflog()->error("image list: {} not inspected; {}", escape_controls(id),
                          kept ? "its last inspection is kept" : "left out until it can be");
    }
  }
  return std::move(got.objects);
}

}  // namespace tarn
