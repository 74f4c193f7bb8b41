// A watcher whose request connection does not open ends the monitor, in the
// words of each build.
#include <windows.h>

#include "in_process.h"
#include "monitor/base/monitor_state.h"
#include "monitor/requests/cpu_hotplug.h"
#include "monitor/requests/hibernation.h"
#include "monitor/requests/power_request.h"

using namespace monitor_test;

namespace {

class WatcherEnd : public InProcess {};

TEST_F(WatcherEnd, ARequestConnectionThatDoesNotOpenEndsTheProcess) {
  struct Case {
    const char *name;
    const ReportBuild *build;
    unsigned(__stdcall *watcher)(void *);
    const char *printed;  // the console
    const char *logged;   // the log (the Windows 2000 build's is its console); nullptr: nothing
  } cases[] = {
      {"shutdown, current build", &kCurrentBuild, do_watch_shutdown, "", "do_watch_shutdown: Can not open xenstore."},
      {"shutdown, Windows 2000 build", &kWin2000Build, do_watch_shutdown, "", nullptr},
      {"hibernation, current build", &kCurrentBuild, do_watch_hibernation, "",
       "do_watch_hibernation: Can not open xenstore."},
      {"hibernation, Windows 2000 build", &kWin2000Build, do_watch_hibernation,
       "do_watch_hibernation can not open xenstore\n", nullptr},
      {"CPU hot-plug, current build", &kCurrentBuild, do_watch_cpuhotplug, "",
       "do_watch_cpuhotplug: do_watch_cpuhotplug can not open xenstore."},
      {"CPU hot-plug, Windows 2000 build", &kWin2000Build, do_watch_cpuhotplug, "",
       "do_watch_cpuhotplug: do_watch_cpuhotplug can not open xenstore"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot();
    g_reportBuild = c.build;
    vm->fault("xenbus.open", {0, -1});
    EXPECT_ENDS_PRINTING([&] { c.watcher(INVALID_HANDLE_VALUE); }, c.printed);
    std::vector<std::string> messages;
    for (auto &m : log_messages(*vm))
      if (m.rfind("open_xenbus_device: ", 0) != 0) messages.push_back(m);
    EXPECT_EQ(messages, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    TearDown();
  }
}

// The Windows 2000 build's shutdown watcher, woken after the service
// stopped, ends the monitor saying nothing but its event line.
TEST_F(WatcherEnd, TheWindows2000ShutdownWatcherEndsQuietlyOnceTheServiceStopped) {
  boot();
  g_reportBuild = &kWin2000Build;
  store->write("control/shutdown", "reboot");
  EXPECT_ENDS_PRINTING(
      [] {
        SetServiceState(SERVICE_STOPPED);
        xenbus_handle watch = open_xenbus_device();
        xb_watch(watch, "control/shutdown", "0");
        do_watch_shutdown(watch);
      },
      "event shutdown\n");
  EXPECT_TRUE(log_messages(*vm).empty()) << ::testing::PrintToString(log_messages(*vm));
  EXPECT_TRUE(vm->records("exit_windows").empty());
}

}  // namespace
