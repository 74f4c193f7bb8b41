// What guestwatch costs on a simulated machine at real speed: the service
// installed and started as on a guest, the host asking for a heartbeat every
// second, then a measured stretch (60 s unless the first argument says
// otherwise). Prints guestwatch's share of one core, its resident memory,
// threads and open handles, and apart from it the share of the store that
// this process serves. The aim is guestwatch under 0.1 % and 16 MiB.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "sim/host/machine.h"
#include "sim/host/services.h"
#include "sim/xen/xenstored.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kProgramPath[] = "C:\\Program Files (x86)\\Hollinpack\\bin\\guestwatch.exe";
const double kAimPercent = 0.1;
const double kAimMiB = 16.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds that the threads of process `pid` have run, from their
// schedstat (nanoseconds; /proc/<pid>/stat counts only in 10 ms ticks). The
// monitor's threads live as long as it does, so none is lost between samples.
double process_cpu_seconds(int pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(tasks.c_str());
  if (!d) return 0;
  unsigned long long ns = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    unsigned long long run = 0;
    if (in >> run) ns += run;
  }
  closedir(d);
  return double(ns) / 1e9;
}

double self_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// A "Name:  value kB" line of /proc/<pid>/status, as a number.
long status_field(int pid, const std::string &name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

int open_descriptors(int pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  double measure = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (measure <= 0) {
    fprintf(stderr, "usage: monitor_cost [seconds]\n");
    return 2;
  }
  sim::json desc = {{"time_scale", 1},
                    {"registry", {{"HKLM\\SYSTEM\\Setup\\QuarnexPV", sim::json::object()}}},
                    {"files", {{"C:\\Program Files (x86)\\Hollinpack\\bin\\version.ini", "ZYRPVDRIVERTOOLS1.3.0.215\r\n"}}}};
  sim::host::TempMachine vm(desc);
  sim::xen::XenStore store(vm.dir());

  sim::host::Program::Options opts;
  opts.windows_path = kProgramPath;
  {
    sim::host::Program install(vm.dir(), sim::host::native_program("guestwatch"), {"-i"}, opts);
    if (install.wait(120s) != 0) {
      fprintf(stderr, "guestwatch -i failed:\n%s", install.output().c_str());
      return 1;
    }
  }
  auto gw = sim::host::start_service(vm.dir(), "GuestWatch");
  if (!gw || !store.wait_for("control/zyr/monitor-service-flag", "true", 120s)) {
    fprintf(stderr, "the service GuestWatch did not start\n");
    return 1;
  }
  store.write("control/zyr/heartbeat_rate", "1");
  if (!store.wait_for("control/zyr/heartbeat", "2", 120s)) {
    fprintf(stderr, "no heartbeat\n");
    return 1;
  }

  size_t beats_before = store.changes_of("control/zyr/heartbeat").size();
  auto t0 = Clock::now();
  double gw0 = process_cpu_seconds(gw->pid()), self0 = self_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(measure));
  double gw1 = process_cpu_seconds(gw->pid()), self1 = self_cpu_seconds();
  double wall = seconds_since(t0);
  size_t beats = store.changes_of("control/zyr/heartbeat").size() - beats_before;

  long rss_kb = status_field(gw->pid(), "VmRSS"), peak_kb = status_field(gw->pid(), "VmHWM");
  long threads = status_field(gw->pid(), "Threads");
  int fds = open_descriptors(gw->pid());
  double gw_pct = 100.0 * (gw1 - gw0) / wall, store_pct = 100.0 * (self1 - self0) / wall;
  double rss_mib = double(rss_kb) / 1024.0;

  printf("monitor_cost: guestwatch as a service, time scale 1, heartbeat every 1 s, %.1f s measured\n", wall);
  printf("  guestwatch  %.3f %% of a core (%.2f s of CPU)\n", gw_pct, gw1 - gw0);
  printf("  guestwatch  resident %.1f MiB (peak %.1f MiB), %ld threads, %d open handles\n", rss_mib,
         double(peak_kb) / 1024.0, threads, fds);
  printf("  store       %.3f %% of a core (the simulated xenstored and host in this process)\n", store_pct);
  printf("  heartbeats  %zu written\n", beats);
  bool met = gw_pct < kAimPercent && rss_mib < kAimMiB;
  printf("  aim         under %.1f %% and %.0f MiB: %s\n", kAimPercent, kAimMiB, met ? "met" : "not met");

  sim::host::send_service_control(vm.dir(), "GuestWatch", 5 /* SERVICE_CONTROL_SHUTDOWN */);
  gw->wait(60s);
  return 0;
}
