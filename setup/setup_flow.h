// Setup's main flow: the start-up steps, then a fresh install, an upgrade of
// installed tools or the upgrade after a physical-to-virtual conversion.
#pragma once

// Runs Setup with its command line; the exit code.
int SetupMain(int argc, char **argv);
