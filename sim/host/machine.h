// The host side of a simulated machine: create its folder from a description,
// inject faults, read its records, and run our programs inside it.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/sim_core.h"

namespace sim::host {

// The xenbus device interface class and the path under which the machine
// lists it.
extern const char *const kXenbusInterfaceGuid;
extern const char *const kXenbusDevicePath;

// A description with the defaults every machine has (a 64-bit Windows Server
// 2019 guest with the Xen bus device, drive C:); `overrides` are merged over it.
json default_description(const json &overrides = json::object());

// Creates (or re-creates) the machine folder `dir` from `desc`: drives,
// clock, registry, files and device interfaces.
void create_machine(const std::string &dir, const json &desc);

// What a reboot of the machine changes in its state: the volatile registry
// keys are gone. Its processes are the caller's to end first.
void reboot_machine(const std::string &dir);

// A temporary machine for a test: created in a fresh folder under $TMPDIR and
// removed when it goes out of scope. enter() makes this process run "inside"
// it (sets SIM_MACHINE), so product code can be called in-process.
class TempMachine {
 public:
  explicit TempMachine(const json &overrides = json::object());
  ~TempMachine();
  const std::string &dir() const { return dir_; }
  void enter() const;
  void fault(const std::string &point, const FaultRule &rule) const { set_fault(dir_, point, rule); }
  std::vector<json> records(const std::string &kind) const { return read_records(dir_, kind); }
  // The Linux path of a Windows path in this machine.
  std::string file(const std::string &winpath) const { return host_path(dir_, winpath); }
  void put_file(const std::string &winpath, const std::string &content) const;
  std::optional<std::string> get_file(const std::string &winpath) const;

 private:
  std::string dir_;
};

// Reports that the sanitizers wrote for the machine's processes (Program sets
// their log_path into <machine>/logs): collected when a TempMachine goes, and
// taken by the test runner, which fails the run when there are any.
std::vector<std::string> take_sanitizer_reports();

// The native build of one of our programs (build/bin/<name>).
std::string native_program(const std::string &name);

// One of our programs running inside a machine as its own process.
class Program {
 public:
  struct Options {
    std::string windows_path;  // what GetModuleFileName reports
    int bits = 64;
    std::vector<std::pair<std::string, std::string>> env;
  };
  Program(const std::string &machine_dir, const std::string &native_path, const std::vector<std::string> &args,
          const Options &opts);
  ~Program();  // kills the process if it still runs
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  int pid() const { return pid_; }
  // The exit code once the process ended within `timeout` (real time); a
  // process killed by a signal gives 128 + the signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  void kill();
  std::string output() const;  // what it wrote to stdout and stderr

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
};

}  // namespace sim::host
