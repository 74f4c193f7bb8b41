// A machine with its store for the snapshot programs, the native provider
// placed where the registration scripts expect it, and a host that answers
// the provider's "2".
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/machine.h"
#include "sim/vss/vss_state.h"
#include "sim/xen/xenstored.h"

inline const char *kSnapFlag = "control/zyr/storage_snapshot_flag";
inline const char *kVssFlag = "control/zyr/vss_flag";
inline const char *kBinFolder64 = "C:\\Program Files (x86)\\Hollinpack\\bin";
inline const char *kBinFolder32 = "C:\\Program Files\\Hollinpack\\bin";

// Drives of the golden backup: one of each kind.
sim::json mixed_drives();

class SnapshotTest : public ::testing::Test {
 protected:
  explicit SnapshotTest(const sim::json &desc = sim::json::object());
  void SetUp() override;
  void TearDown() override;

  // The native snapsource and the four scripts in `folder`.
  void install_provider(const std::string &folder = kBinFolder64);
  // Registers the provider as the registration script would.
  void register_provider(const std::string &folder = kBinFolder64);

  // Event-log texts of one type (1 error, 4 information), in order.
  std::vector<std::string> events(int type = 0);
  // The coordinator's trace: the "call" of each record, with the operation of
  // a wait or status query ("Wait(DoSnapshotSet)"), and the outcome of the
  // provider's end ("provider.Release = 0", "provider.DllCanUnloadNow = S_OK").
  std::vector<std::string> vss_calls();
  std::vector<sim::json> records(const std::string &kind) { return vm.records(kind); }
  // Values the guest wrote to a key, in order.
  std::vector<std::string> guest_writes(const std::string &key);

  sim::host::TempMachine vm;
  std::unique_ptr<sim::xen::XenStore> store;
};

// Plays the host's side of the commit: each time the guest writes "2" it
// notes the writers' state and answers (or stays silent without an answer).
class HostResponder {
 public:
  HostResponder(sim::xen::XenStore &store, std::string machine_dir, std::optional<std::string> answer);
  ~HostResponder();
  // Writer states seen when the provider asked for the snapshot.
  std::vector<sim::vss::WriterState> seen();

 private:
  sim::xen::XenStore &store_;
  std::string dir_;
  std::optional<std::string> answer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<sim::vss::WriterState> seen_;
  std::thread thread_;
};
