// The host's side of the service control manager: start an installed service
// of a machine as the service control manager does, and read its state.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "sim/host/machine.h"

namespace sim::host {

// Starts the installed service `name` from its ImagePath (the registry's
// HKLM\SYSTEM\CurrentControlSet\Services\<name>), with our native build of
// that image; null when the service is not installed or its image is not one
// of ours. The service is start pending until its process reports. No
// restart follows its end: service_runner.h runs a service with its recovery.
std::unique_ptr<Program> start_service(const std::string &dir, const std::string &name);

// The state the service last reported with SetServiceStatus.
std::optional<DWORD> service_state(const std::string &dir, const std::string &name);

// Delivers a service control to the running service `name`: the code goes
// into <machine>/services/<name>.control and the process whose id is in
// <machine>/services/<name>.pid gets SIGUSR1; the sim's service dispatcher
// in that process calls the service's handler. False when it does not run.
bool send_service_control(const std::string &dir, const std::string &name, DWORD code);

}  // namespace sim::host
