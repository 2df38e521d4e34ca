// The layer's shared state against a second thread: a bandwidth thread reads
// used_gpus and the UUID cache while the main thread rebuilds them at every
// diff; guests asked side by side count their libvirt errors and force
// reconnects on one link while the main thread checks it. Built twice: in test_gpu, and with ThreadSanitizer as test_gpu_tsan
// (the project's sanitizer build is address and undefined behaviour only).
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "foundation/store.h"
#include "gpu/Nvidia_smi.h"
#include "gpu/hypervisor_link.h"
#include "tests/gpu/nvidia_fixture.h"
#include "tests/support/log_capture.h"

namespace tarn::testing {
namespace {

class NvidiaConcurrency : public NvidiaFixture {
 protected:
  void SetUp() override {
    NvidiaFixture::SetUp();
    ASSERT_TRUE(write_to_store("uuid-idx-mapping", std::map<std::string, int>{{kUuids[0], 0}, {kUuids[1], 1}},
                               serialize_uuid_idx_mapping, deserialize_uuid_idx_mapping));
    rig::write_file(kGpuReportFile, mock_gpu_report_text());
  }

  static Container running(const std::string& name, const std::string& visible) {
    Container c;
    c.name_ = name;
    c.status_ = "running";
    c.env_["NVIDIA_VISIBLE_DEVICES"] = visible;
    return c;
  }
};

TEST_F(NvidiaConcurrency, BandwidthThreadAgainstRebuildsOfUsedGpus) {
  auto l = layer({{"mock_smi", ""}});
  const std::vector<Container> a{running("C.1", kUuids[0])};
  const std::vector<Container> b{running("C.1", kUuids[1])};
  const std::vector<std::string> device0{"--env", "NVIDIA_VISIBLE_DEVICES=" + kUuids[0]};
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0}, wrong_args{0};
  std::thread reader([&] {
    while (!stop) {
      // Always a whole set: one of the two, or the empty start.
      auto used = l->used_gpus_copy();
      if (!(used.empty() || used == std::set<int>{0} || used == std::set<int>{1})) ++torn;
      auto args = l->device_args({0});
      if (!args || *args != device0) ++wrong_args;
      (void)l->bandwidth_test_json(0);
      ++reads;
    }
  });
  for (int i = 0; i < 10000; ++i) {
    auto conts = i % 2 ? a : b;
    l->assign_and_update_used_gpus(conts);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(wrong_args.load(), 0);
  EXPECT_EQ(l->used_gpus_copy(), std::set<int>{0});
}

TEST(LinkConcurrency, GuestsAskedSideBySideShareTheLink) {
  virConnectPtr probe = virConnectOpen("test:///default");
  ASSERT_NE(probe, nullptr);
  // Every agent call fails with a real libvirt error on its own thread, so
  // each guest thread counts errors and, from the fifth on, reconnects.
  HypervisorLink link("test:///default", [probe](virDomainPtr, const std::string&, int) {
    (void)virDomainLookupByName(probe, "no-such-domain");
    return std::optional<std::string>();
  });
  ASSERT_EQ(link.connect_to_hypervisor(), 1);
  rig::LogCapture log;  // some hundred error lines
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    while (!stop) {
      link.connect_to_hypervisor();
      if (auto d = link.running_domains())
        for (auto& dom : *d) link.free_domain(dom.handle);
    }
  });
  const std::vector<virDomainPtr> domains(8, nullptr);
  for (int round = 0; round < 20; ++round) {
    auto results = link.execute_on_domains(domains, guest_run_command(), 3, 1, 2,
                                           guest_clock::now() + std::chrono::seconds(30));
    ASSERT_EQ(results, std::vector<HypervisorLink::guest_result>(8, {-1, ""}));
  }
  stop = true;
  checker.join();
  EXPECT_GE(link.error_count(), 160);
  EXPECT_EQ(link.connect_to_hypervisor(), 1);
  virConnectClose(probe);
}

}  // namespace
}  // namespace tarn::testing
