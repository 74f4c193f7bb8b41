/*
 * Builds each snapshot test's machine from its description merged over defaults; SetUp enters the
 * machine and opens a XenStore on its directory, and TearDown drops that store. install_provider
 * links the native provider build into the machine under the DLL's name and adds placeholder
 * scripts, while register_provider loads it and calls DllRegisterServer. The record helpers
 * flatten the machine's event-log, coordinator and store histories into strings. HostResponder
 * runs a background thread that counts the guest's "2" writes to the snapshot flag, notes the
 * writer state for each new one and writes its answer back.
 */
#include "fixture.h"

#include <objbase.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

using namespace std::chrono_literals;

sim::json mixed_drives() { return {{"C", "fixed"}, {"D", "cdrom"}, {"E", "removable"}, {"Z", "remote"}}; }

namespace {
sim::json with_defaults(const sim::json &desc) {
  // Fast enough for the 90 s script wait; slow enough that the host answers
  // well within the provider's bounded wait even on a loaded machine.
  sim::json d = {{"time_scale", 4}};
  // Keys in desc override the defaults, e.g. {"time_scale": 1} replaces the 4.
  d.merge_patch(desc);
  return d;
}
}  // namespace

SnapshotTest::SnapshotTest(const sim::json &desc) : vm(with_defaults(desc)) {}

void SnapshotTest::SetUp() {
  vm.enter();
  store = std::make_unique<sim::xen::XenStore>(vm.dir());
}

void SnapshotTest::TearDown() { store.reset(); }

void SnapshotTest::install_provider(const std::string &folder) {
  std::string dll = folder + "\\snapsource.dll";
  // The file is created first only so its host path exists; unlink removes it, because symlink
  // fails on an existing target.
  vm.put_file(dll, "");
  std::string host = vm.file(dll);
  unlink(host.c_str());
  ASSERT_EQ(symlink(sim::host::native_program("snapsource.so").c_str(), host.c_str()), 0);
  for (const char *script :
       {"registercmd_x64.bat", "unregistercmd_x64.bat", "registercmd_x86.bat", "unregistercmd_x86.bat"})
    vm.put_file(folder + "\\" + script, "@rem stands for the provider's registration\r\n");
}

void SnapshotTest::register_provider(const std::string &folder) {
  HMODULE m = LoadLibraryA((folder + "\\snapsource.dll").c_str());
  ASSERT_NE(m, nullptr);
  typedef HRESULT (*entry_fn)(void);
  auto reg = reinterpret_cast<entry_fn>(reinterpret_cast<void *>(GetProcAddress(m, "DllRegisterServer")));
  ASSERT_NE(reg, nullptr);
  // S_FALSE, returned when COM is already set up, also counts as success and holds a reference, so
  // CoUninitialize balances every successful call.
  HRESULT init = CoInitialize(nullptr);
  EXPECT_EQ(reg(), S_OK);
  if (SUCCEEDED(init)) CoUninitialize();
  FreeLibrary(m);
}

std::vector<std::string> SnapshotTest::events(int type) {
  std::vector<std::string> out;
  for (auto &r : vm.records("eventlog"))
    if (type == 0 || r.value("type", 0) == type) out.push_back(r["strings"][0].get<std::string>());
  return out;
}

std::vector<std::string> SnapshotTest::vss_calls() {
  std::vector<std::string> out;
  for (auto &r : vm.records("vss")) {
    std::string call = r.value("call", std::string());
    if (r.contains("operation")) call += "(" + r["operation"].get<std::string>() + ")";
    if (r.contains("object")) call += "(" + r["object"].get<std::string>() + ")";
    if (r.contains("volume")) call += " " + r["volume"].get<std::string>();
    if (r.contains("writer")) call += " " + r["writer"].get<std::string>();
    // The provider's end: references left, and whether its module may go.
    if (r.contains("refs")) call += " = " + std::to_string(r["refs"].get<long>());
    // A missing hr defaults to -1 and so reads as S_FALSE.
    if (call == "provider.DllCanUnloadNow") call += r.value("hr", -1L) == 0 ? " = S_OK" : " = S_FALSE";
    out.push_back(call);
  }
  return out;
}

std::vector<std::string> SnapshotTest::guest_writes(const std::string &key) {
  std::vector<std::string> out;
  for (auto &c : store->changes_of(key))
    if (c.conn >= 0 && c.value) out.push_back(*c.value);
  return out;
}

HostResponder::HostResponder(sim::xen::XenStore &store, std::string machine_dir, std::optional<std::string> answer)
    : store_(store), dir_(std::move(machine_dir)), answer_(std::move(answer)) {
  auto asked = [this] {
    size_t n = 0;
    for (auto &c : store_.changes_of(kSnapFlag))
      if (c.conn >= 0 && c.value == std::string("2")) ++n;
    return n;
  };
  // "2" writes made before construction are counted now, so an old request is not answered again.
  size_t before = asked();
  thread_ = std::thread([this, asked, before] {
    size_t answered = before;
    while (!stop_) {
      // The 200 ms limit lets the loop see stop_ even when no request comes; a timeout or a stop
      // goes back to the loop test.
      if (!store_.wait_until([&] { return stop_ || asked() > answered; }, 200ms) || stop_) continue;
      ++answered;
      {
        std::lock_guard<std::mutex> g(mu_);
        // seen_ is also read by seen() on the test thread, hence the lock.
        seen_.push_back(sim::vss::writer_state(dir_));
      }
      if (answer_) store_.write(kSnapFlag, *answer_);
    }
  });
}

HostResponder::~HostResponder() {
  // Set before join: the thread sees it within one 200 ms wait, so join returns.
  stop_ = true;
  thread_.join();
}

std::vector<sim::vss::WriterState> HostResponder::seen() {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}
