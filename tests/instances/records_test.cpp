// Record readers over docker inspect output captured from the rig's engine
// (tests/instances/data, see capture.sh there) and over controller entries.
#include "instances/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>

#include "foundation/json_limited.h"
#include "instances/list_message.h"
#include "tests/support/fake_docker.h"

namespace tarn {
namespace {

const json& containers() {
  static const json j = testing::data_json("containers.json");
  return j;
}
const json& images() {
  static const json j = testing::data_json("images.json");
  return j;
}

using smap = std::map<std::string, std::string>;
const std::string busybox_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct DockerCase {
  size_t index;
  std::string name, status, image;
  bool started;  // docker's zero time for containers never started
  smap env, labels;
  int32_t first, last;
  std::set<int32_t> ports;
};

// What the test list shows as the parameter, instead of the struct's bytes.
void PrintTo(const DockerCase& k, std::ostream* os) { *os << k.name; }

class DockerContainerRead : public ::testing::TestWithParam<DockerCase> {};

TEST_P(DockerContainerRead, ReadsWhatDockerPrinted) {
  const auto& k = GetParam();
  const json& obj = containers().at(k.index);
  Container c = obj.get<Container>();
  EXPECT_EQ(c.name_, k.name);
  EXPECT_EQ(c.id_, obj["Id"].get<std::string>());
  EXPECT_EQ(c.id_.size(), 64u);
  EXPECT_EQ(c.status_, k.status);
  EXPECT_EQ(c.StartedAt_ == "0001-01-01T00:00:00Z", !k.started);
  EXPECT_FALSE(c.StartedAt_.empty());
  EXPECT_EQ(c.base_image_, k.image);
  EXPECT_EQ(c.env_, k.env);
  EXPECT_EQ(c.labels_, k.labels);
  EXPECT_EQ(c.port_first_, k.first);
  EXPECT_EQ(c.port_last_, k.last);
  EXPECT_EQ(c.host_ports_, k.ports);
  // Controller-only fields stay at their defaults; the reader never sets the
  // writable path.
  EXPECT_EQ(c.SSHpubkey_, "");
  EXPECT_EQ(c.forwarder_, Forwarder{});
  EXPECT_EQ(c.storage_size_, 0);
  EXPECT_TRUE(c.writeable_path_.empty());
  EXPECT_TRUE(c.gpu_idxs_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Captured, DockerContainerRead,
    ::testing::Values(
        // running, three published ports, a value holding "=", an empty value
        DockerCase{0, "C.7001", "running", "ostrid-test/busybox:1", true,
                   {{"A", "x=y"}, {"EMPTY", ""}, {"PATH", busybox_path}},
                   {{"ostrid.rig.recipe", "932a7bf467c008ea"},
                    {"ostrid.vm.port.47811", "22/tcp"},
                    {"tarn.vm.is_vm", "y"}},
                   47811, 47813, {47811, 47812, 47813}},
        // created from an image without ENV: docker prints "Env": null
        DockerCase{1, "C.7002", "created", "ostrid-records/bare", false, {}, {}, 65535, 0, {}},
        DockerCase{2, "C.7003", "paused", "ostrid-test/busybox:1", true, {{"PATH", busybox_path}},
                   {{"ostrid.rig.recipe", "932a7bf467c008ea"}}, 65535, 0, {}},
        // exited; its VM label comes from the image (the reader keeps it, the
        // instance list decides)
        DockerCase{3, "C.7004", "exited", "ostrid-records/ports:1", true, {},
                   {{"tarn.vm.is_vm", "y"}}, 65535, 0, {}},
        // created from a digest reference: Config.Image is kept whole
        DockerCase{4, "C.7005", "created",
                   "127.0.0.1:29910/ostrid-records/pushed@sha256:"
                   "2e19d566031b5b6e8084763fbde3b0de783642f62fd5c53c182c6f761dfc670e",
                   false, {{"PATH", busybox_path}}, {{"ostrid.rig.recipe", "932a7bf467c008ea"}}, 65535, 0,
                   {}}),
    [](const auto& info) { return "C_" + std::to_string(7001 + info.param.index); });

TEST(DockerContainerRead, CapturedNullsAreRealAndReadAsEmpty) {
  // The capture must keep holding the nulls this reader is hardened for.
  EXPECT_TRUE(containers().at(1)["Config"]["Env"].is_null());
  EXPECT_TRUE(containers().at(3)["Config"]["Env"].is_null());
  EXPECT_TRUE(images().at(1)["Config"]["Labels"].is_null());
  auto list = containers().get<std::vector<Container>>();
  ASSERT_EQ(list.size(), 5u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].name_, "C.700" + std::to_string(i + 1));
}

// Docker 20.10 prints null for several empty members; a null must read as
// empty and never lose the record (and with it the whole list).
TEST(DockerContainerRead, NullMembersReadAsEmpty) {
  json base = containers().at(0);
  struct Case {
    const char* at;
    std::function<void(const Container&)> check;
  } cases[] = {
      {"/Config/Env", [](const Container& c) { EXPECT_TRUE(c.env_.empty()); }},
      {"/Config/Labels", [](const Container& c) { EXPECT_TRUE(c.labels_.empty()); }},
      {"/HostConfig/PortBindings",
       [](const Container& c) {
         EXPECT_EQ(c.port_first_, 65535);
         EXPECT_TRUE(c.host_ports_.empty());
       }},
      // exposed but not published
      {"/HostConfig/PortBindings/22~1tcp",
       [](const Container& c) { EXPECT_EQ(c.host_ports_, (std::set<int32_t>{47812, 47813})); }},
      {"/Config/ExposedPorts", [](const Container& c) { EXPECT_EQ(c.host_ports_.size(), 3u); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.at);
    json j = base;
    j[json::json_pointer(k.at)] = nullptr;
    Container c;
    ASSERT_NO_THROW(c = j.get<Container>());
    EXPECT_EQ(c.name_, "C.7001");
    k.check(c);
  }
}

TEST(DockerContainerRead, EnvironmentEntryWithoutEqualsIsAKeyWithEmptyValue) {
  json j = {{"Name", "/C.5"}, {"Config", {{"Image", "busybox"}, {"Env", {"LONELY", "A=1", "=v"}}}}};
  auto c = j.get<Container>();
  EXPECT_EQ(c.env_, (smap{{"LONELY", ""}, {"A", "1"}, {"", "v"}}));
}

struct ImageCase {
  size_t index;
  std::string name;
  std::vector<std::pair<int32_t, std::string>> exposed;
};

// The image's repository name without registry and tag, "untagged" for none:
// a name fit for a test name.
std::string image_case_name(const ImageCase& k) {
  std::string repo = k.name.substr(k.name.rfind('/') + 1);
  repo = repo.substr(0, repo.find(':'));
  return repo.empty() ? "untagged" : repo;
}

void PrintTo(const ImageCase& k, std::ostream* os) { *os << image_case_name(k); }

class DockerImageRead : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DockerImageRead, ReadsWhatDockerPrinted) {
  const auto& k = GetParam();
  const json& obj = images().at(k.index);
  auto p = obj.get<sptr<Image>>();
  ASSERT_TRUE(p.ptr_);
  std::string id = obj["Id"].get<std::string>();
  ASSERT_EQ(id.rfind("sha256:", 0), 0u);
  EXPECT_EQ(p.id_, id.substr(7));
  EXPECT_EQ(p.ptr_->id_, p.id_);
  EXPECT_EQ(p.ptr_->name_, k.name);
  EXPECT_EQ(p.ptr_->size_, obj["Size"].get<double>());
  EXPECT_GT(p.ptr_->size_, 1e6);
  EXPECT_EQ(p.ptr_->date_, 0);
  EXPECT_EQ(p.ptr_->exposed_ports_, k.exposed);
}

INSTANTIATE_TEST_SUITE_P(Captured, DockerImageRead,
                         ::testing::Values(
                             // two tags: the first one names the image
                             ImageCase{0, "127.0.0.1:29910/ostrid-records/pushed:1", {}},
                             // ":latest" is dropped; null Labels and ExposedPorts
                             ImageCase{1, "ostrid-records/bare", {}},
                             // exposed ports in key order, whatever the order given
                             ImageCase{2, "ostrid-records/ports:1", {{22, "tcp"}, {53, "udp"}, {8080, "tcp"}}},
                             // untagged: RepoTags is []
                             ImageCase{3, "", {}}),
                         [](const auto& info) { return image_case_name(info.param); });

TEST(DockerImageRead, TagsAndIds) {
  struct Case {
    json in;
    std::string id, name;
  } cases[] = {
      {{{"Id", "sha256:0123"}, {"RepoTags", {"ubuntu:latest"}}}, "0123", "ubuntu"},
      {{{"Id", "abc"}, {"RepoTags", {"a:latestx"}}}, "abc", "a:latestx"},
      {{{"RepoTags", {":latest"}}}, "", ""},
      {{{"RepoTags", nullptr}}, "", ""},
      {{{"RepoTags", json::array()}}, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in.dump());
    auto p = k.in.get<sptr<Image>>();
    EXPECT_EQ(p.id_, k.id);
    EXPECT_EQ(p.ptr_->id_, k.id);
    EXPECT_EQ(p.ptr_->name_, k.name);
  }
}

TEST(DockerImageRead, ReplacesWhatThePointerHeld) {
  sptr<Image> p("old", std::make_shared<Image>());
  p.ptr_->name_ = "stale";
  auto before = p.ptr_;
  from_json(json{{"Id", "sha256:77"}}, p);
  EXPECT_EQ(p.id_, "77");
  EXPECT_NE(p.ptr_, before);
  EXPECT_EQ(p.ptr_->name_, "");
  EXPECT_EQ(before->name_, "stale");
}

TEST(DockerImageRead, MalformedMembersFail) {
  EXPECT_THROW(json({{"Size", "big"}}).get<sptr<Image>>(), json::type_error);
  EXPECT_THROW(json({{"RepoTags", {7}}}).get<sptr<Image>>(), json::type_error);
}

// --- controller entries ------------------------------------------------------

TEST(ControllerContainerRead, FullEntry) {
  json j = json::parse(R"({
    "Name": "C.42", "SSHpubkey": "ssh-ed25519 AAAA k", "onstart_init": "echo hi",
    "forwarder": {"host": "fw.example", "port": 8443, "jupyter_path": "/j", "key": "K"},
    "Image": "repo/name@sha256:abcdef", "image_args": ["--x", "1"],
    "image_runtype": "jupyter_direc ssh", "image_login": "-u a -p b reg",
    "env": [["A", "1"], ["-p 22:22", "1"], ["A", "2"]], "storage_size": 12.9,
    "State": {"Status": "stopped"}})");
  auto c = j.get<Container>();
  EXPECT_EQ(c.name_, "C.42");
  EXPECT_EQ(c.SSHpubkey_, "ssh-ed25519 AAAA k");
  EXPECT_EQ(c.onstart_init_, "echo hi");
  EXPECT_EQ(c.forwarder_, (Forwarder{"fw.example", 8443, "/j", "K"}));
  EXPECT_EQ(c.base_image_, "abcdef");  // a digest reference keeps the digest alone
  EXPECT_EQ(c.image_args_, (std::vector<std::string>{"--x", "1"}));
  EXPECT_EQ(c.image_runtype_, "jupyter_direc ssh");
  EXPECT_EQ(c.image_login_, "-u a -p b reg");
  EXPECT_EQ(c.env_, (smap{{"A", "2"}, {"-p 22:22", "1"}}));  // later pair wins
  EXPECT_EQ(c.storage_size_, 12);
  EXPECT_EQ(c.status_, "stopped");
  EXPECT_EQ(c.StartedAt_, "");
  EXPECT_EQ(c.port_first_, 0);  // no HostConfig at all
  EXPECT_EQ(c.port_last_, 0);
}

TEST(ControllerContainerRead, EdgeCases) {
  // args run type: the key is dropped
  auto a = json::parse(R"({"image_runtype":"args","SSHpubkey":"k"})").get<Container>();
  EXPECT_EQ(a.SSHpubkey_, "");
  // forwarder: none gives port 0, one without port gives -1
  EXPECT_EQ(json::object().get<Container>().forwarder_.port_, 0);
  EXPECT_EQ(json::parse(R"({"forwarder":null})").get<Container>().forwarder_.port_, 0);
  auto f = json::parse(R"({"forwarder":{"host":"h"}})").get<Container>().forwarder_;
  EXPECT_EQ(f, (Forwarder{"h", -1, "", ""}));
  // only the first binding of a member counts; HostPort read like strtol
  auto p = json::parse(R"({"HostConfig":{"PortBindings":{
      "22/tcp":[{"HostPort":"40022"}],
      "8080/tcp":[{"HostPort":" 40080x"},{"HostPort":"1"}],
      "9/tcp":[]}}})")
               .get<Container>();
  EXPECT_EQ(p.port_first_, 40022);
  EXPECT_EQ(p.port_last_, 40080);
  EXPECT_EQ(p.host_ports_, (std::set<int32_t>{40022, 40080}));
  auto e = json::parse(R"({"HostConfig":{}})").get<Container>();
  EXPECT_EQ(e.port_first_, 65535);
  EXPECT_EQ(e.port_last_, 0);
  // null storage size and null optional texts
  auto n = json::parse(R"({"storage_size":null,"Image":null,"image_login":null,"SSHpubkey":null})")
               .get<Container>();
  EXPECT_EQ(n.storage_size_, 0);
  EXPECT_EQ(n.base_image_, "");
  EXPECT_EQ(json::parse(R"({"storage_size":true})").get<Container>().storage_size_, 1);
  // Config's image replaces the top-level one and is not stripped
  auto cfg = json::parse(R"({"Image":"sha256:ff","Config":{"Image":"sha256:ee"}})").get<Container>();
  EXPECT_EQ(cfg.base_image_, "sha256:ee");
}

// An instance the daemon created from an image id shows the id as its image
// in docker's listing; the instance list reads the name the creation was
// asked for from the label the create set. A label is read only then: on an
// instance created by name it is the image's own, written by its renter.
TEST(DockerContainerRead, ImageCreatedByIdReadsAsTheRequestedName) {
  const std::string id = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* what;
    std::string config_image;
    json labels;
    std::string image;  // base_image_ read
  } cases[] = {
      {"by id, labelled", id, {{"ostrid.image", "registry.example:5000/team/app:1"}},
       "registry.example:5000/team/app:1"},
      {"by id, setup layer", id, {{"ostrid.image", "registry.example_5000/team/app_1/ssh"}, {"x", "y"}},
       "registry.example_5000/team/app_1/ssh"},
      {"by name, the image's label", "team/app:1", {{"ostrid.image", "other/victim:2"}}, "team/app:1"},
      {"by id, no label", id, nullptr, id},
      {"by id, label no reference", id, {{"ostrid.image", "Bad Name;rm"}}, id},
      {"short id, labelled", "sha256:aaaa", {{"ostrid.image", "team/app:1"}}, "sha256:aaaa"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    json j = {{"Name", "/C.5"}, {"Image", id}, {"Config", {{"Image", k.config_image}, {"Labels", k.labels}}}};
    const Container c = j.get<Container>();
    EXPECT_EQ(c.base_image_, k.image);
    EXPECT_EQ(c.image_id_, std::string(64, 'a')) << "the image the instance uses stays its id";
  }
}

TEST(ControllerContainerRead, MalformedEntriesFail) {
  const char* bad[] = {
      R"({"Name": 5})",
      R"({"Name": null})",
      R"({"Id": null})",
      R"({"State": {}})",
      R"({"Config": {}})",
      R"({"image_runtype": 3})",
      R"({"storage_size": "10"})",
      R"({"forwarder": {"port": "x"}})",
      R"({"env": [["A"]]})",
      R"({"Config": {"Image": "a", "Labels": []}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(json::parse(text).get<Container>(), json::exception);
  }
}

// --- the list readers are the border ----------------------------------------

TEST(RecordListRead, SkipsEntriesWithForeignNamesAndKeepsTheRest) {
  json j = json::parse(R"([
    {"Name": "C.1"}, {"Name": "web"}, {"Name": "/x-C.12"}, {"Name": "C.12-old"},
    {"Name": "C.2; rm -rf /"}, {"Name": "../C.3"}, {}, {"Name": "/C.4"},
    {"Name": "C.5", "Image": "Bad Image"}, {"Name": "C.6", "Image": "reg:5000/a/b:t"}])");
  auto list = j.get<std::vector<Container>>();
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.name_);
  EXPECT_EQ(names, (std::vector<std::string>{"C.1", "C.4", "C.6"}));
}

TEST(RecordListRead, NotAnArrayFailsAndAMalformedElementFailsTheList) {
  std::vector<Container> list;
  EXPECT_THROW(from_json(json::object(), list), json::type_error);
  EXPECT_THROW(json::parse(R"({"a":1})").get<std::vector<Container>>(), json::type_error);
  EXPECT_THROW(json::parse(R"([{"Name":"C.1"},{"State":{}}])").get<std::vector<Container>>(),
               json::exception);
  EXPECT_THROW(json::parse(R"({"a":1})").get<std::vector<sptr<Image>>>(), json::type_error);
}

// Lists read by every reader of a controller's list: valid ones, skipped
// entries, every malformed environment shape, repeated members, entries that
// are not objects, texts needing escapes, errors after skipped entries.
const char* const kListTable[] = {
    R"([{"Name":"C.1","Image":"reg:5000/a/b:t","State":{"Status":"running"},
         "env":[["A","1"],["B","2"],["A","3"],["C","4","ignored",{"x":[1]}],["",""]]},
        {"Name":"web","env":[["A","1"]]}, {"Name":"C.2","env":null}, {"Name":"C.3","env":[]},
        {"Name":"C.4","image_runtype":"args","SSHpubkey":"k","env":[["-p 22:22","1"]]}])",
    R"([])",
    R"({"a":1})",
    R"(null)",
    R"([{"Name":"C.1","env":{"A":"1"}}])",
    R"([{"Name":"C.1","env":"A=1"}])",
    R"([{"Name":"C.1","env":[["A"]]}])",
    R"([{"Name":"C.1","env":[[]]}])",
    R"([{"Name":"C.1","env":[{"A":"1"}]}])",
    R"([{"Name":"C.1","env":["A","1"]}])",
    R"([{"Name":"C.1","env":[["A",1]]}])",
    R"([{"Name":"C.1","env":[[null,"1"]]}])",
    R"([{"Name":"C.1","env":[["A","1"]]},{"Name":"C.2","env":[["B",["x"]]]}])",
    R"([{"Name":"C.1","env":[["A","1"],["B"],["C",3]]}])",
    R"([{"Name":"C.1","env":[[{"k":[1]},"v"]]}])",
    R"([{"Name":"C.1","env":[["A","1",["deep",[{"x":1}]]],[["n"],"v"]]}])",
    R"([{"Name":"C.1","Name":"C.2","env":[["A","1"]],"env":[["B","2"]]}])",
    R"([{"Name":"C.1","env":[["A","1"]],"env":null}])",
    R"([{"Name":"C.1","env":null,"env":[["A","1"]]}])",
    R"([{"Name":"C.1","env":{"x":1},"env":[["A","1"]]}])",
    R"([{"Name":"C.1","env":[["A","1"]],"env":{"x":1}}])",
    R"([{"Name":"C.1","env":[["A"]],"env":[["B","2"]]}])",
    R"([5, "x", null, true, [1, [2]], {"Name":"C.7","Image":"ostrid-test/busybox:1"}])",
    R"([{"Name":"C.1","storage_size":"10","env":[["A"]]}])",
    R"([{"Name":5,"env":[["A"]]}])",
    R"([{"Name":"web"},{"Name":"/C.5","Image":"Bad Image"},{"Name":"C.2","State":{}}])",
    R"([{"Name":"C.1","Image":"Bad Image","env":[["A",1]]},{"Name":"C.2"}])",
    R"([{"Name":"C.1","forwarder":{"host":"h","port":22,"port":23,"key":"k"},"storage_size":-5,
         "image_args":["-c","x"],"Config":{"Image":"i","Env":["P=1","Q"],"Labels":{"l":"v"}}}])",
    R"([{"Name":"C.1","storage_size":18446744073709551615,"x":[1.0,1E2,0.1,-0.0,1e300,-7,true,false,null]}])",
    R"([{"Name":"C.1","env":[["Q\"\\\/\b\f\n\r\t\u0001\u001f\u007f","\u00e9\ud83d\ude00 é"]],
         "x":{"b":1,"a":{"d":[],"c":{}},"\u0000":"","é":[[],{}],"B":{"z":[{"y":1,"x":2}]}}}])",
};

// The reader of a received list moves the environments out of the parsed
// message; what it reads, skips and refuses is the copying reader's.
TEST(RecordListRead, TakingReaderReadsAsTheCopyingOne) {
  for (const char* text : kListTable) {
    SCOPED_TRACE(text);
    const json parsed = json::parse(text);
    std::vector<Container> copied;
    std::string copy_error;
    try {
      copied = parsed.get<std::vector<Container>>();
    } catch (const json::exception& e) {
      copy_error = e.what();
    }
    std::vector<Container> taken;
    std::string take_error;
    try {
      taken = take_container_list(json(parsed));
    } catch (const json::exception& e) {
      take_error = e.what();
    }
    EXPECT_EQ(take_error, copy_error);
    EXPECT_EQ(taken, copied);
  }
  auto list = take_container_list(json::parse(kListTable[0]));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].env_, (smap{{"A", "3"}, {"B", "2"}, {"C", "4"}, {"", ""}}));
}

// What the daemon does with a received list read as a document: its file
// text, then the records (or the error) of the list reader.
struct DocumentRead {
  std::string printed;
  std::vector<Container> records;
  std::string error;
};

DocumentRead read_as_document(const std::string& message) {
  json doc = parse_json_limited(message, 64);
  DocumentRead r;
  r.printed = doc.at("msg").dump(4);
  try {
    r.records = take_container_list(std::move(doc.at("msg")));
  } catch (const json::exception& e) {
    r.error = e.what();
  }
  return r;
}

DocumentRead read_while_parsing(const std::string& message) {
  auto got = read_container_list_message(message, 64);
  if (!got) throw std::logic_error("the message reader gave the message up");
  DocumentRead r;
  r.printed = std::move(got->printed);
  try {
    r.records = keep_listed(std::move(got->read), got->failed);
  } catch (const json::exception& e) {
    r.error = e.what();
  }
  return r;
}

// The reader that reads a "ContainerList" while it is parsed prints, reads,
// skips and refuses as the document reader does, whichever member comes first.
TEST(RecordListRead, MessageReaderReadsAsTheDocumentReader) {
  int arrays = 0;
  for (const char* list : kListTable) {
    SCOPED_TRACE(list);
    const bool is_array = json::parse(list).is_array();
    arrays += is_array;
    for (const std::string& message :
         {std::string(R"({"type":"ContainerList","msg":)") + list + "}",
          std::string(R"({"msg":)") + list + R"(,"type":"ContainerList"})",
          std::string(R"({"x":{"type":"ImgList","msg":null},"msg":)") + list +
              R"(,"y":[{"msg":1}],"type":"ContainerList","z":"msg"})"}) {
      SCOPED_TRACE(message);
      if (!is_array) {  // read as a document by the daemon
        EXPECT_FALSE(read_container_list_message(message, 64));
        continue;
      }
      const DocumentRead want = read_as_document(message);
      const DocumentRead got = read_while_parsing(message);
      EXPECT_EQ(got.printed, want.printed);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.records, want.records);
    }
  }
  EXPECT_GT(arrays, 20);
}

// Only a message the reader reads as the document reader would is taken: the
// type decides wherever it stands, a repeated member is the document's last.
TEST(RecordListRead, MessageReaderGivesUpEveryOtherMessage) {
  const std::string list = R"([{"Name":"C.1"}])";
  const std::string others[] = {
      R"({"type":"ImgList","msg":)" + list + "}",
      R"({"msg":)" + list + R"(,"type":"ImgList"})",
      R"({"msg":)" + list + "}",
      R"({"type":"ContainerList"})",
      R"({"type":"ContainerList","msg":{"Name":"C.1"}})",
      R"({"type":"ContainerList","msg":null})",
      R"({"type":"ContainerList","msg":"x"})",
      R"({"type":"ContainerList","msg":)" + list + R"(,"type":"ImgList"})",
      R"({"type":"ContainerList","msg":)" + list + R"(,"type":"ContainerList"})",
      R"({"type":"ContainerList","msg":)" + list + R"(,"msg":[]})",
      R"({"msg":[],"type":"ContainerList","msg":)" + list + "}",
      R"({"type":5,"msg":)" + list + "}",
      R"({"type":["ContainerList"],"msg":)" + list + "}",
      R"({"type":{"a":"ContainerList"},"msg":)" + list + "}",
      R"({"type":null,"msg":)" + list + "}",
      R"([{"type":"ContainerList","msg":[]}])",
      R"("ContainerList")",
      R"({})",
  };
  for (const auto& text : others) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_container_list_message(text, 64));
  }
  for (const std::string& text : {R"({"type":"ContainerList","msg":)" + list + "}",
                                  R"({"msg":)" + list + R"(,"type":"ContainerList"})"}) {
    auto got = read_container_list_message(text, 64);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->read.size(), 1u);
    EXPECT_EQ(got->read[0].name_, "C.1");
  }
}

// Text that is not JSON fails as the document parser fails, before any record
// error: the list is not applied in part.
// The error text of the document parser and of the message reader on one
// text, each caught as E ("" when it did not throw).
template <class E>
std::pair<std::string, std::string> errors_of(const std::string& text) {
  std::string doc, reader;
  try {
    parse_json_limited(text, 64);
  } catch (const E& e) {
    doc = e.what();
  }
  try {
    read_container_list_message(text, 64);
  } catch (const E& e) {
    reader = e.what();
  }
  return {doc, reader};
}

TEST(RecordListRead, MessageReaderFailsOnBadTextAsTheParser) {
  const std::string texts[] = {
      R"({"type":"ContainerList","msg":[{"Name":"C.1"}])",
      R"({"type":"ContainerList","msg":[{"Name":5}]} x)",
      R"({"msg":[{"Name":"C.1","env":[["A"]]}],"type":"ContainerList",})",
      "{\"type\":\"ContainerList\",\"msg\":[{\"Name\":\"C.1\xff\"}]}",
      R"({"type":"ContainerList","msg":[{"Name":"\ud800"}]})",
      R"({"type":"ContainerList","msg":[{"Name":"C.1","storage_size":1e999}]})",
      R"({"type":"ContainerList","msg":[{"Name":"C.1"},]})",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto [want, got] = errors_of<json::exception>(text);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

// The depth limit of the controller's messages holds wherever the nesting is:
// what the document parser refuses, the message reader refuses.
TEST(RecordListRead, MessageReaderKeepsTheDepthLimit) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::function<std::string(const std::string&)> places[] = {
      [](const std::string& v) { return R"({"type":"ContainerList","msg":[{"Name":"C.1","x":)" + v + "}]}"; },
      [](const std::string& v) { return R"({"type":"ContainerList","msg":[{"Name":"C.1","env":[["A","1",)" + v + "]]}]}"; },
      [](const std::string& v) { return R"({"type":"ContainerList","msg":[{"Name":"C.1","env":[[)" + v + "]]}]}"; },
      [](const std::string& v) { return R"({"type":"ContainerList","msg":[)" + v + "]}"; },
      [](const std::string& v) { return R"({"x":)" + v + R"(,"type":"ContainerList","msg":[]})"; },
      [](const std::string& v) { return R"({"msg":[{"Name":"C.1","x":)" + v + R"(}],"type":"ContainerList"})"; },
      [](const std::string& v) { return R"({"type":"ContainerList","msg":[],"y":)" + v + "}"; },
  };
  for (const auto& place : places) {
    int accepted = 0, refused = 0;
    for (int n = 56; n <= 66; ++n) {
      const std::string text = place(nest(n));
      SCOPED_TRACE(text);
      const auto [want, got] = errors_of<std::invalid_argument>(text);
      EXPECT_EQ(got, want);
      (want.empty() ? accepted : refused) += 1;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
  }
}

TEST(RecordListRead, ImageListSkipsInvalidReferences) {
  auto list = json::parse(R"J([{"Id":"sha256:aa","RepoTags":["good/name:1"]},
                               {"Id":"bb","RepoTags":["$(reboot)"]},
                               {"Id":"cc"}])J")
                  .get<std::vector<sptr<Image>>>();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id_, "aa");
  EXPECT_EQ(list[1].id_, "cc");
}

// --- helpers -------------------------------------------------------------------

TEST(JsonHelpers, IsValidAndGet) {
  json obj = {{"s", "v"}, {"n", nullptr}, {"i", 3}};
  EXPECT_TRUE(is_valid(obj, "s"));
  EXPECT_FALSE(is_valid(obj, "n"));
  EXPECT_FALSE(is_valid(obj, "missing"));
  EXPECT_FALSE(is_valid(json::array({1}), "s"));
  EXPECT_FALSE(is_valid(json("s"), "s"));
  EXPECT_EQ(get<std::string>(obj, "s", "f"), "v");
  EXPECT_EQ(get<std::string>(obj, "n", "f"), "f");
  EXPECT_EQ(get<std::string>(json(nullptr), "s", "f"), "f");
  EXPECT_THROW(get<std::string>(obj, "i", "f"), json::type_error);
}

TEST(KeyedPointer, CopiesShareAndMovesEmpty) {
  sptr<Image> a("id1", std::make_shared<Image>());
  sptr<Image> b = a;
  EXPECT_EQ(b.ptr_, a.ptr_);
  sptr<Image> c = std::move(a);
  EXPECT_EQ(c.id_, "id1");
  EXPECT_EQ(c.ptr_, b.ptr_);
  EXPECT_TRUE(a.id_.empty());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_FALSE(a.ptr_);
  sptr<Image> d;
  d = std::move(c);
  EXPECT_TRUE(c.id_.empty());
  EXPECT_EQ(d.id_, "id1");
}

}  // namespace
}  // namespace tarn
