// Machine-description pieces of file security that several subsystems'
// tests give a simulated machine.
#pragma once
#include "sim/host/machine.h"

namespace test_support {

// The root as XP and Server 2003 have it, which an administrator of a
// Windows 2000 may give it: users add folders, and files below it, and
// replace nothing.
inline sim::json RootAsOnXp() {
  auto entry = [](const char *sid, unsigned mask, int flags) {
    return sim::json{{"sid", sid}, {"mask", mask}, {"flags", flags}};
  };
  return {
      {"file_security",
       {{"C:\\",
         {{"owner", "Administrators"},
          {"dacl",
           {entry("Administrators", 0x1F01FF, 3), entry("SYSTEM", 0x1F01FF, 3), entry("Creator Owner", 0x10000000, 0xB),
            entry("Users", 0x1200A9, 3), entry("Users", 0x4, 2), entry("Users", 0x2, 0xA)}}}}}}};
}

}  // namespace test_support
