// What the simulated VSS is doing to the machine's writers and writes, kept
// in <machine>/vss_state.json so that the host can check that the storage
// snapshot is taken while the writers are frozen and the writes held.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace sim::vss {

struct WriterState {
  bool frozen = false;  // writers between freeze and thaw
  bool held = false;    // writes held between hold and release
  std::string phase;    // the coordinator's last step of the set
};

WriterState writer_state(const std::string &machine_dir);
void set_writer_state(const WriterState &s);

// A record of the coordinator's trace (records "vss").
void trace(nlohmann::json rec);

}  // namespace sim::vss
