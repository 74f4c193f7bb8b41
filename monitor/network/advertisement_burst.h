// The burst of neighbour advertisements that follows a live migration or a
// driver resume, so that the network learns the guest's new place at once.
#pragma once

// Five rounds, about 50 ms apart, each with Windows Sockets started afresh.
void SendAdvertisementBurst();
