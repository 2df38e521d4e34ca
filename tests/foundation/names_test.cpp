/*
 * Table-driven checks of the name validators: instance names, volume names, network names and
 * image references. Each row gives the expected verdict. On failure the name is printed in
 * brackets, so blanks and newlines show.
 */
#include "foundation/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  std::string name;
  bool valid;
};

TEST(Names, InstanceVolumeAndNetwork) {
  // Only upper-case C, a dot and one or more digits pass. A letter after the digits, a sign, a
  // leading or trailing blank, a newline, a semicolon or path text makes the name fail.
  const NameCase instances[] = {
      {"C.1", true},     {"C.1234567", true}, {"C.", false},       {"C.1a", false}, {"c.1", false},
      {"C.1\n", false},  {" C.1", false},     {"C.1;ls", false},   {"V.1", false},  {"C.-1", false},
      {"CC.1", false},   {"", false},         {"C.1/../x", false}, {"C.1 ", false},
  };
  for (const auto& c : instances) EXPECT_EQ(tarn::is_instance_name(c.name), c.valid) << "[" << c.name << "]";

  const NameCase volumes[] = {{"V.7", true}, {"V.", false}, {"C.7", false}, {"V.7x", false}, {"", false}};
  for (const auto& c : volumes) EXPECT_EQ(tarn::is_volume_name(c.name), c.valid) << "[" << c.name << "]";

  // A network name is u, a dash, digits, a dash, then a non-empty suffix of letters, digits, dot,
  // underscore or dash. "u-1--" passes because its suffix is "-".
  const NameCase networks[] = {
      {"u-12-net", true},    {"u-1-a.b_c-D9", true}, {"u-1--", true},      {"u-1-", false},
      {"u--net", false},     {"u-x-net", false},     {"u-1-a b", false},   {"u-1-a;b", false},
      {"u-1-a/b", false},    {"U-1-a", false},       {"u-1", false},       {"", false},
  };
  for (const auto& c : networks) EXPECT_EQ(tarn::is_network_name(c.name), c.valid) << "[" << c.name << "]";
}

TEST(Names, ImageReferences) {
  const std::string hex64(64, 'a');
  // Rows show the image rules. Repository components are lower case, separated by a single dot,
  // one or two underscores, or runs of dashes. Upper case is allowed only in a first component
  // that reads as a registry host. A tag may not start with '-' and may be at most 128 characters.
  // A digest is sha256: followed by 64 lower-case hex digits. A port must be numeric, and a
  // 256-character reference is refused.
  const NameCase cases[] = {
      {"busybox", true},
      {"busybox:latest", true},
      {"library/busybox", true},
      {"registry:5000/a/b:tag", true},
      {"127.0.0.1:5000/ostrid/test:1.0", true},
      {"localhost/x", true},
      {"[::1]:5000/a/b", true},
      {"a@sha256:" + hex64, true},
      {"reg.example.com/a/b:v1.2-rc_3@sha256:" + hex64, true},
      {"a__b/c.d/e--f", true},
      {"A/b", true},  // an upper-case first component is a registry host
      {"", false},
      {"-x", false},
      {"a b", false},
      {"a;b", false},
      {"a|b", false},
      {"$(id)", false},
      {"A/B", false},  // upper case in the repository
      {"Busybox", false},
      {"a/", false},
      {"/a", false},
      {"a//b", false},
      {"a:", false},
      {"a:-tag", false},
      {"a:" + std::string(129, 't'), false},
      {"a@sha256:abc", false},
      {"a@" + hex64, false},
      {"a@sha256:" + std::string(64, 'g'), false},
      {"a_-b", false},
      {"a..b", false},
      {"a___b", false},
      {"host:port/a", false},
      {"a\nb", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::is_image_reference(c.name), c.valid) << "[" << c.name << "]";
}

}  // namespace
