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

// The root as Windows 2000 formats a volume: everyone may do everything in
// it, rename or replace what it holds included.
inline sim::json RootOpenToEveryone() {
  return {{"file_security",
           {{"C:\\", {{"owner", "Administrators"}, {"dacl", {{{"sid", "Everyone"}, {"mask", 0x1F01FF}, {"flags", 3}}}}}}}}};
}

// The root as Vista and later have it: authenticated users add folders to it
// and change what lies below it, and replace nothing of what it holds.
inline sim::json RootAsSinceVista() {
  auto entry = [](const char *sid, unsigned mask, int flags) {
    return sim::json{{"sid", sid}, {"mask", mask}, {"flags", flags}};
  };
  return {{"file_security",
           {{"C:\\",
             {{"owner", "TrustedInstaller"},
              {"dacl",
               {entry("Administrators", 0x1F01FF, 3), entry("SYSTEM", 0x1F01FF, 3), entry("Users", 0x1200A9, 3),
                entry("Authenticated Users", 0x1301BF, 0xB), entry("Authenticated Users", 0x4, 0)}}}}}}};
}

// A folder in the root that the host's tooling keeps its scripts in
// (C:\Runbox, C:\QX_TOOLS): made there, it gets what the root passes down,
// which lets users add to it, so the tooling gives it a protected DACL of
// its own: SYSTEM and the administrators only, passed to all it holds.
inline sim::json ProtectedByTheHost() {
  auto full = [](const char *sid) { return sim::json{{"sid", sid}, {"mask", 0x1F01FF}, {"flags", 3}}; };
  return {{"owner", "Administrators"}, {"protected", true}, {"dacl", {full("SYSTEM"), full("Administrators")}}};
}

// The description's file security for `folders` so protected.
inline sim::json FoldersProtectedByTheHost(std::initializer_list<const char *> folders) {
  sim::json security = sim::json::object();
  for (const char *folder : folders) security[folder] = ProtectedByTheHost();
  return {{"file_security", security}};
}

}  // namespace test_support
