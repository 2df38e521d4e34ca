// GPU UUID tokens, the UUID, index and bus-id checks, and the stored bus-id
// list parser.
#include "gpu/checks/nvidia_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarn::deserialize_bus_id_array;
using tarn::is_gpu_index;
using tarn::is_gpu_uuid;
using tarn::is_pci_bus_id;
using tarn::parse_nvidia_list;
using V = std::vector<std::string>;

// parse_nvidia_list finds each literal "GPU-" and takes the lower-case letters, digits and hyphens
// after it; any other character, such as ',', ')' or an upper-case letter, ends the token.
TEST(ParseNvidiaList, TokensInOrder) {
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"", {}},
      {"no gpus here", {}},
      {"GPU 0: NVIDIA GeForce (UUID: GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4)\n"
       "GPU 1: NVIDIA GeForce (UUID: GPU-1dcd4781-c68a-b48d-e220-61f43d609a17)\n",
       {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4", "GPU-1dcd4781-c68a-b48d-e220-61f43d609a17"}},
      // The environment form: joined by commas.
      {"GPU-aa,GPU-bb", {"GPU-aa", "GPU-bb"}},
      // Upper-case letters end a token; the bare prefix is still one.
      {"GPU-ABCD", {"GPU-"}},
      {"GPU-abC1", {"GPU-ab"}},
      // Tokens do not overlap: the text after a token is searched anew.
      {"GPU-GPU-a", {"GPU-", "GPU-a"}},
      {"xGPU-12 GPU GPU-", {"GPU-12", "GPU-"}},
      // Lower-case prefix is no token.
      {"gpu-abc", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nvidia_list(c.text), c.want) << c.text;
}

// is_gpu_uuid accepts only "GPU-" and five lower-case hex groups of 8, 4, 4, 4 and 12; any extra
// byte fails, including a newline, a comma-joined second UUID or the NUL in the 41-byte string.
TEST(GpuUuidCheck, OnlyTheCanonicalLowerCaseForm) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4", true},
      {"GPU-00000000-0000-0000-0000-000000000000", true},
      {"GPU-E1B9F8D5-C94E-D11C-53CC-16951D34F0E4", false},
      {"gpu-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4", false},
      {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e", false},
      {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e44", false},
      {"GPU-e1b9f8d5c94e-d11c-53cc-16951d34f0e4-", false},
      {"GPU-g1b9f8d5-c94e-d11c-53cc-16951d34f0e4", false},
      {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4\n", false},
      {" GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4", false},
      {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4,GPU-1dcd4781-c68a-b48d-e220-61f43d609a17", false},
      {"GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4;reboot", false},
      {"GPU-$(reboot)", false},
      {"GPU-", false},
      {"", false},
      {std::string("GPU-e1b9f8d5-c94e-d11c-53cc-16951d34f0e4\0", 41), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_gpu_uuid(c.text), c.ok) << c.text;
}

// Indexes 0 to 1023 pass; 1024, -1 and the 64-bit arguments beyond int range fail.
TEST(GpuIndexCheck, Range) {
  EXPECT_TRUE(is_gpu_index(0));
  EXPECT_TRUE(is_gpu_index(7));
  EXPECT_TRUE(is_gpu_index(1023));
  EXPECT_FALSE(is_gpu_index(1024));
  EXPECT_FALSE(is_gpu_index(-1));
  EXPECT_FALSE(is_gpu_index(2147483648LL));
  EXPECT_FALSE(is_gpu_index(-2147483648LL));
}

// is_pci_bus_id wants exactly 8 hex digits, a colon, 2 digits, a colon, 2 digits, a dot and one
// function character; hex letters of either case pass.
TEST(PciBusIdCheck, Form) {
  EXPECT_TRUE(is_pci_bus_id("00000000:10:00.0"));
  EXPECT_TRUE(is_pci_bus_id("00000000:3B:00.0"));
  EXPECT_TRUE(is_pci_bus_id("0000abcd:ff:1f.7"));
  EXPECT_FALSE(is_pci_bus_id("0000000:10:00.0"));
  EXPECT_FALSE(is_pci_bus_id("000000000:10:00.0"));
  EXPECT_FALSE(is_pci_bus_id("0000:10:00.0"));
  EXPECT_FALSE(is_pci_bus_id("00000000:10:00:0"));
  EXPECT_FALSE(is_pci_bus_id("00000000:10:00.g"));
  EXPECT_FALSE(is_pci_bus_id("00000000:10:00.00"));
  EXPECT_FALSE(is_pci_bus_id(""));
}

// deserialize_bus_id_array takes one bus id per line, trimmed of spaces and tabs, with the final
// newline optional. An empty input gives an empty list, but any blank line, even a lone "\n", or
// any malformed line rejects the whole list with nullopt.
TEST(DeserializeBusIdArray, Table) {
  struct Case {
    std::string text;
    std::optional<V> want;
  } cases[] = {
      {"00000000:10:00.0\n00000000:21:00.0\n", V{"00000000:10:00.0", "00000000:21:00.0"}},
      {"00000000:10:00.0\n00000000:21:00.0", V{"00000000:10:00.0", "00000000:21:00.0"}},
      {"00000000:10:00.0\n\n00000000:21:00.0\n", std::nullopt},
      {"  00000000:10:00.0 \t\n", V{"00000000:10:00.0"}},
      {"0000000:10:00.0\n", std::nullopt},
      {"", V{}},
      {"\n", std::nullopt},
      {"00000000:10:00.0\n\n", std::nullopt},
      {"00000000:10:00.0\n; rm -rf /\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_bus_id_array(c.text), c.want) << c.text;
}

}  // namespace
