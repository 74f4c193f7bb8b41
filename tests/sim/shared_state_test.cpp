// Several processes of one machine see one machine: what one process wrote
// is what the others read as soon as the write returned, although each keeps
// what it read until the state changes.
#include <gtest/gtest.h>
#include <windows.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/core/registry_store.h"
#include "sim/host/machine.h"

namespace {

const char kKey[] = "SOFTWARE\\Hollinpack\\Shared";
const char kHostKey[] = "HKLM\\SOFTWARE\\Hollinpack";

// Started as a program of a machine with SHARED_STATE_SET_NAME set, this
// test program sets that name in the machine's registry and ends.
const bool g_set_name = [] {
  const char *name = getenv("SHARED_STATE_SET_NAME");
  if (!name) return false;
  sim::reg::set_sz(sim::machine_dir(), kHostKey, "Name", name, true);
  _exit(0);
}();

std::string query_value(const char *name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return "no key";
  std::vector<char> buf(8192);
  DWORD cb = DWORD(buf.size()), type = 0;
  LSTATUS st = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()), &cb);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::string(buf.data(), cb) : "error " + std::to_string(st);
}

bool set_value(const char *name, DWORD type, const std::string &data) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  LSTATUS st = RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE *>(data.data()), DWORD(data.size()));
  RegCloseKey(k);
  return st == ERROR_SUCCESS;
}

// A second process of the machine, forked from this one with whatever this
// one had read: it runs `step(i)` for each round number the test sends and
// answers once the step returned.
class Writer {
 public:
  explicit Writer(std::function<void(int)> step) {
    if (pipe(to_) != 0 || pipe(from_) != 0) ADD_FAILURE() << "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      close(to_[1]);
      close(from_[0]);
      int i;
      while (read(to_[0], &i, sizeof i) == sizeof i) {
        step(i);
        if (write(from_[1], &i, sizeof i) != sizeof i) _exit(2);
      }
      _exit(0);
    }
    close(to_[0]);
    close(from_[1]);
  }
  ~Writer() {
    close(to_[1]);
    int st = 0;
    waitpid(pid_, &st, 0);
    close(from_[0]);
  }
  bool run(int i) {
    int back = -1;
    return write(to_[1], &i, sizeof i) == sizeof i && read(from_[0], &back, sizeof back) == sizeof back && back == i;
  }

 private:
  int to_[2] = {-1, -1}, from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class SharedState : public ::testing::Test {
 protected:
  void SetUp() override { vm.enter(); }
  sim::host::TempMachine vm{sim::json{{"time_scale", 1}}};
};

struct Case {
  const char *name;
  std::function<void(int)> write;
  std::function<std::string()> read;
};

// Rounds of: this process reads (and keeps) the state, the other process
// changes it, this process reads again.
void play(const Case &c) {
  c.write(0);
  ASSERT_EQ(c.read(), "0");
  Writer other(c.write);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(c.read(), std::to_string(i - 1));
    ASSERT_TRUE(other.run(i));
    ASSERT_EQ(c.read(), std::to_string(i)) << "round " << i;
  }
}

TEST_F(SharedState, AnotherProcessSeesAWriteAsSoonAsItReturned) {
  std::string dir = vm.dir();
  Case cases[] = {
      {"registry value", [](int i) { set_value("Round", REG_SZ, std::to_string(i)); },
       [] { return query_value("Round"); }},
      {"guest clock",
       [](int i) {
         SYSTEMTIME st = {2030, 1, 0, WORD(1 + i % 28), 6, 0, 0, 0};
         SetSystemTime(&st);
       },
       [] {
         SYSTEMTIME st;
         GetSystemTime(&st);
         return std::to_string((st.wDay + 27) % 28);
       }},
      {"fault rule", [dir](int i) { sim::set_fault(dir, "shared.point", {0, -1, DWORD(1000 + i)}); },
       [] {
         auto e = sim::fault("shared.point");
         return e ? std::to_string(*e - 1000) : "none";
       }},
      {"machine description",
       [dir](int i) {
         sim::json d = sim::description(dir);
         d["hostname"] = "GUEST-" + std::to_string(i);
         sim::write_json(dir + "/description.json", d);
       },
       [dir] { return sim::description(dir).value("hostname", "").substr(6); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    play(c);
  }
}

// The reader here reads as fast as it can while the other process writes: a
// value whose every byte carries its round. What it reads is never a mix of
// two writes, never older than a write that had returned before the read
// began, and never older than what it read before.
TEST_F(SharedState, ReaderNeverSeesTornOrStaleState) {
  const int kRounds = 300;
  auto *published = static_cast<int *>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(published, MAP_FAILED);
  *published = 0;
  auto blob = [](int i) { return std::string(2048, char('A' + i % 26)) + std::to_string(i); };
  ASSERT_TRUE(set_value("Blob", REG_BINARY, blob(0)));
  pid_t child = fork();
  if (child == 0) {
    for (int i = 1; i <= kRounds; ++i) {
      if (!set_value("Blob", REG_BINARY, blob(i))) _exit(1);
      __atomic_store_n(published, i, __ATOMIC_SEQ_CST);
    }
    _exit(0);
  }
  int last = 0, reads = 0;
  for (;;) {
    int before = __atomic_load_n(published, __ATOMIC_SEQ_CST);
    std::string v = query_value("Blob");
    ++reads;
    ASSERT_GT(v.size(), 2048u) << v;
    int round = std::atoi(v.c_str() + 2048);
    ASSERT_EQ(v, blob(round)) << "a mix of two writes";
    ASSERT_GE(round, before) << "older than a finished write";
    ASSERT_GE(round, last) << "older than what was read before";
    last = round;
    if (before == kRounds) break;
  }
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(last, kRounds);
  munmap(published, sizeof(int));
}

// The host re-creates a machine in the same folder while it keeps what it
// read of the old one; a process started in the new machine then changes its
// registry, and the host reads that change.
TEST(SharedStateHost, RecreatedMachineIsFollowed) {
  sim::host::TempMachine vm;
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (std::string name : {"first", "second"}) {
    SCOPED_TRACE(name);
    sim::host::create_machine(vm.dir(), sim::host::default_description(
                                            {{"registry", {{kHostKey, {{"Name", name}}}}}, {"hostname", name}}));
    EXPECT_EQ(sim::reg::get_sz(vm.dir(), kHostKey, "Name"), name);
    EXPECT_EQ(sim::description(vm.dir()).value("hostname", ""), name);
    sim::host::Program::Options opts;
    opts.env = {{"SHARED_STATE_SET_NAME", name + " changed"}};
    sim::host::Program other(vm.dir(), self, {}, opts);
    ASSERT_EQ(other.wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(sim::reg::get_sz(vm.dir(), kHostKey, "Name"), name + " changed");
  }
}

}  // namespace
