// The host's snapshot key, watched by the requester and written by the
// provider: "1" asks for a snapshot, the provider writes "2" during the
// commit, and the host answers "3" (taken) or "1" (failed).
#pragma once

#define SNAP_FLAG_KEY "control/zyr/storage_snapshot_flag"
