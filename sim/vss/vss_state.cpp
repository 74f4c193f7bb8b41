/*
 * Keeps the writers' frozen, held and phase state in a JSON file in the machine directory, under a
 * lock file, so the coordinator's updates and readers in other processes see the same values.
 */
#include "sim/vss/vss_state.h"

#include "sim/core/sim_core.h"

namespace sim::vss {

WriterState writer_state(const std::string &dir) {
  FileLock lock(dir + "/vss_state.lock");
  json j = read_json(dir + "/vss_state.json", json::object());
  WriterState s;
  s.frozen = j.value("frozen", false);
  s.held = j.value("held", false);
  // A missing file reads as not frozen, not held and an empty phase.
  s.phase = j.value("phase", std::string());
  return s;
}

void set_writer_state(const WriterState &s) {
  std::string dir = machine_dir();
  FileLock lock(dir + "/vss_state.lock");
  write_json(dir + "/vss_state.json", {{"frozen", s.frozen}, {"held", s.held}, {"phase", s.phase}});
}

void trace(json rec) {
  if (in_machine()) append_record("vss", std::move(rec));
}

}  // namespace sim::vss
