// The security each Windows version gives the system volume's root, its
// Program Files folders and what lies below them, as the machine answers it,
// and the version the kernel reports whatever a compatibility layer says.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <string>

#include "sim/host/machine.h"
#include "tests/support/stock_security.h"

using sim::json;

namespace {

// The SDDL alias of the SIDs Windows puts on these folders.
std::string sid_alias(const BYTE *sid) {
  // The SID is read from its binary layout: byte 1 holds the count of sub-authorities, bytes 2 to
  // 7 the identifier authority as a 48-bit big-endian number, and 32-bit sub-authorities follow
  // from byte 8. For example, BUILTIN\Users gives authority 5, two subs 32 and 545, and so
  // "S-1-5-32-545".
  uint64_t authority = 0;
  // Big-endian fold: each byte shifts the earlier ones up by 8 bits.
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  std::string text = "S-1-" + std::to_string(authority);
  for (int i = 0; i < sid[1]; ++i) {
    DWORD sub;
    // Copied with memcpy, so no DWORD alignment of the offset is assumed.
    memcpy(&sub, sid + 8 + 4 * i, sizeof(sub));
    text += "-" + std::to_string(sub);
  }
  // Only the SIDs in this table get a two-letter alias; the expected strings below are written
  // with these aliases.
  static const std::pair<const char *, const char *> aliases[] = {
      {"S-1-1-0", "WD"},      {"S-1-3-0", "CO"},
      {"S-1-5-11", "AU"},     {"S-1-5-18", "SY"},
      {"S-1-5-32-544", "BA"}, {"S-1-5-32-545", "BU"},
      {"S-1-5-32-547", "PU"}, {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "TI"}};
  for (auto &a : aliases)
    if (text == a.first) return a.second;
  // Any SID not in the table comes back in its numeric "S-1-..." form, so an unexpected owner or
  // trustee shows up readably in a failed comparison.
  return text;
}

// The owner and DACL of `path` in the string form of a security descriptor,
// masks in hexadecimal: "O:BAD:P(A;OICI;0x1f01ff;;;SY)...".
std::string sddl_of(const char *path) {
  // `owner` and `dacl` point into the block returned in `sd`, so they stay usable only until the
  // LocalFree at the end.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return "no security";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The control word is read only for SE_DACL_PROTECTED, which becomes the "P" right after "D:".
  GetSecurityDescriptorControl(sd, &control, &revision);
  std::string out = "O:" + sid_alias(static_cast<const BYTE *>(owner)) + "D:";
  if (control & SE_DACL_PROTECTED) out += "P";
  ACL_SIZE_INFORMATION size{};
  GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation);
  // ACEs are written in DACL order; the expected strings are compared whole, so order counts as
  // much as content.
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void *ace = nullptr;
    GetAce(dacl, i, &ace);
    auto *header = static_cast<const ACE_HEADER *>(ace);
    std::string flags;
    // The letters always come in the order OI, CI, IO, ID: for example, AceFlags 0x0B (object,
    // container and inherit-only) gives "OICIIO", and 0x13 gives "OICIID".
    if (header->AceFlags & OBJECT_INHERIT_ACE) flags += "OI";
    if (header->AceFlags & CONTAINER_INHERIT_ACE) flags += "CI";
    if (header->AceFlags & INHERIT_ONLY_ACE) flags += "IO";
    if (header->AceFlags & INHERITED_ACE) flags += "ID";
    DWORD mask;
    // In an access-allowed or access-denied ACE the 4-byte header is followed by the 32-bit mask
    // at offset 4 and the trustee SID at offset 8.
    memcpy(&mask, static_cast<const BYTE *>(ace) + 4, sizeof(mask));
    char hex[16];
    // Lowercase hexadecimal without padding, for example 0x1F01FF printed as "0x1f01ff", as the
    // expected strings spell it.
    snprintf(hex, sizeof(hex), "0x%lx", static_cast<unsigned long>(mask));
    // Any ACE type other than access-denied is written as "A".
    out += std::string("(") + (header->AceType == ACCESS_DENIED_ACE_TYPE ? "D" : "A") + ";" + flags + ";" + hex +
           ";;;" + sid_alias(static_cast<const BYTE *>(ace) + 8) + ")";
  }
  LocalFree(sd);
  return out;
}

// Builds the machine-description fragment that names the Windows version a case runs.
json os(const char *name, int major, int minor, const char *arch) {
  return {{"os", {{"name", name}, {"major", major}, {"minor", minor}, {"arch", arch}}}};
}
// Returns a copy of `base` with the keys of `more` merged in, so a case can add files or security
// to an `os(...)` description.
json with(json base, const json &more) {
  base.merge_patch(more);
  return base;
}

// Windows 2000, XP and Server 2003 protect Program Files alike: users read
// it, Power Users change it, and both pass to everything below.
const char kOlderProgramFiles[] =
    "O:BAD:P(A;;0x1200a9;;;BU)(A;OICIIO;0xa0000000;;;BU)(A;;0x1301bf;;;PU)(A;OICIIO;0xe0010000;;;PU)"
    "(A;;0x1f01ff;;;BA)(A;OICIIO;0x10000000;;;BA)(A;;0x1f01ff;;;SY)(A;OICIIO;0x10000000;;;SY)"
    "(A;OICIIO;0x10000000;;;CO)";
const char kOlderFolderBelow[] =
    "O:BAD:(A;OICIID;0x1200a9;;;BU)(A;OICIID;0x1301bf;;;PU)(A;OICIID;0x1f01ff;;;BA)(A;OICIID;0x1f01ff;;;SY)"
    "(A;OICIIOID;0x10000000;;;CO)";
const char kOlderFileBelow[] = "O:BAD:(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;PU)(A;ID;0x1f01ff;;;BA)(A;ID;0x1f01ff;;;SY)";
// XP and Server 2003: users add folders to the root and to what lies below
// it, files only below it; whoever makes one owns it.
const char kXpRoot[] =
    "O:BAD:(A;OICI;0x1f01ff;;;BA)(A;OICI;0x1f01ff;;;SY)(A;OICIIO;0x10000000;;;CO)(A;OICI;0x1200a9;;;BU)"
    "(A;CI;0x4;;;BU)(A;CIIO;0x2;;;BU)(A;;0x1200a9;;;WD)";

// What `path` of a machine so described answers.
struct PathSecurity {
  // `name` labels the case in SCOPED_TRACE, `machine` is the description the machine is built
  // from, and `sddl` is what `sddl_of(path)` must return.
  const char *name;
  json machine;
  const char *path;
  std::string sddl;
};

TEST(StockSecurity, EachWindowsVersion) {
  // An empty description gives the default machine, the one the "Server 2019" cases name. A
  // "flags" of 3 is object plus container inherit, so the changed XP root passes its Users entry
  // down while Program Files keeps its own.
  const PathSecurity cases[] = {
      {"Windows 2000: the root", os("Microsoft Windows 2000", 5, 0, "x86"), "C:\\", "O:BAD:(A;OICI;0x1f01ff;;;WD)"},
      {"Windows 2000: Program Files", os("Microsoft Windows 2000", 5, 0, "x86"), "C:\\Program Files",
       kOlderProgramFiles},
      {"XP: the root", os("Microsoft Windows XP Professional", 5, 1, "x86"), "C:\\", kXpRoot},
      {"XP: Program Files", os("Microsoft Windows XP Professional", 5, 1, "x86"), "C:\\Program Files",
       kOlderProgramFiles},
      {"XP: a folder below Program Files", os("Microsoft Windows XP Professional", 5, 1, "x86"),
       "C:\\Program Files\\Hollinpack\\bin", kOlderFolderBelow},
      {"XP: a file below Program Files", os("Microsoft Windows XP Professional", 5, 1, "x86"),
       "C:\\Program Files\\Hollinpack\\bin\\guestwatch.exe", kOlderFileBelow},
      {"Server 2003 x64: the root", os("Windows Server 2003 R2 Enterprise x64 Edition", 5, 2, "x64"), "C:\\", kXpRoot},
      {"Server 2003 x64: the 32-bit Program Files", os("Windows Server 2003 R2 Enterprise x64 Edition", 5, 2, "x64"),
       "C:\\Program Files (x86)", kOlderProgramFiles},
      {"Server 2003 x64: a folder below it", os("Windows Server 2003 R2 Enterprise x64 Edition", 5, 2, "x64"),
       "C:\\Program Files (x86)\\Hollinpack", kOlderFolderBelow},
      {"XP whose root an administrator changed: Program Files keeps its own",
       with(os("Microsoft Windows XP Professional", 5, 1, "x86"),
            {{"file_security",
              {{"C:\\",
                {{"owner", "Administrators"}, {"dacl", {{{"sid", "Users"}, {"mask", 0x1F01FF}, {"flags", 3}}}}}}}}}),
       "C:\\Program Files", kOlderProgramFiles},
      {"Server 2019: the root", json::object(), "C:\\",
       "O:TID:(A;OICI;0x1f01ff;;;BA)(A;OICI;0x1f01ff;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;0x1301bf;;;AU)"
       "(A;;0x4;;;AU)"},
      {"Server 2019: Program Files", json::object(), "C:\\Program Files",
       "O:TID:(A;;0x1f01ff;;;TI)(A;CIIO;0x10000000;;;TI)(A;;0x1301bf;;;SY)(A;OICIIO;0x10000000;;;SY)"
       "(A;;0x1301bf;;;BA)(A;OICIIO;0x10000000;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;0xa0000000;;;BU)"
       "(A;OICIIO;0x10000000;;;CO)"},
      {"Server 2019: a file below Program Files", json::object(), "C:\\Program Files\\Hollinpack\\bin\\guestwatch.exe",
       "O:BAD:(A;;0x1f01ff;;;SY)(A;;0x1f01ff;;;BA)(A;;0x1200a9;;;BU)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh machine, with two monitor files added so that the paths below both
    // Program Files folders exist.
    sim::host::TempMachine vm(
        with(c.machine, {{"files",
                          {{"C:\\Program Files\\Hollinpack\\bin\\guestwatch.exe", "monitor"},
                           {"C:\\Program Files (x86)\\Hollinpack\\bin\\guestwatch.exe", "monitor"}}}}));
    // Entered before any Win32 call, so the calls below are answered by this case's machine.
    vm.enter();
    EXPECT_EQ(sddl_of(c.path), c.sddl);
  }
}

// A folder made in the root, and what is made in it, get what the root
// passes down, whoever made them.
const char kXpFolderInRoot[] =
    "O:BAD:(A;OICIID;0x1f01ff;;;BA)(A;OICIID;0x1f01ff;;;SY)(A;ID;0x1f01ff;;;BA)(A;OICIIOID;0x10000000;;;CO)"
    "(A;OICIID;0x1200a9;;;BU)(A;CIID;0x4;;;BU)(A;CIID;0x2;;;BU)";
// The BA entry appears twice: once inherited as the root's full-control entry, and once from the
// entry the root's folder holds without inheritance flags.
const char kXpFileInIt[] = "O:BAD:(A;ID;0x1f01ff;;;BA)(A;ID;0x1f01ff;;;SY)(A;ID;0x1f01ff;;;BA)(A;ID;0x1200a9;;;BU)";

TEST(StockSecurity, WhatTheRootPassesDown) {
  const json w2k = os("Microsoft Windows 2000", 5, 0, "x86"), xp = os("Microsoft Windows XP Professional", 5, 1, "x86"),
             server2003 = os("Windows Server 2003 R2 Enterprise x64 Edition", 5, 2, "x64");
  const PathSecurity cases[] = {
      {"Windows 2000: a folder made in the root", w2k, "C:\\Runbox", "O:BAD:(A;OICIID;0x1f01ff;;;WD)"},
      {"Windows 2000: a file in it", w2k, "C:\\Runbox\\run.bat", "O:BAD:(A;ID;0x1f01ff;;;WD)"},
      {"XP: a folder made in the root", xp, "C:\\Runbox", kXpFolderInRoot},
      {"XP: a file in it", xp, "C:\\Runbox\\run.bat", kXpFileInIt},
      {"XP: a folder made in that one", xp, "C:\\Runbox\\sub", kXpFolderInRoot},
      {"XP: a Program Files (x86) a user made", xp, "C:\\Program Files (x86)", kXpFolderInRoot},
      {"XP: a folder in it", xp, "C:\\Program Files (x86)\\Hollinpack", kXpFolderInRoot},
      {"Server 2003 x64: a folder made in the root", server2003, "C:\\QX_TOOLS", kXpFolderInRoot},
      {"Windows 2000 whose root was secured as XP's is", with(w2k, test_support::RootAsOnXp()), "C:\\Runbox",
       kXpFolderInRoot},
      {"a root that passes nothing down: an installed file's default",
       with(xp, {{"file_security",
                  {{"C:\\", {{"owner", "Administrators"}, {"dacl", {{{"sid", "Users"}, {"mask", 0x1F01FF}}}}}}}}}),
       "C:\\Runbox", "O:BAD:(A;;0x1f01ff;;;SY)(A;;0x1f01ff;;;BA)(A;;0x1200a9;;;BU)"},
      {"Server 2019: a folder made in the root", json::object(), "C:\\Runbox",
       "O:BAD:(A;OICIID;0x1f01ff;;;BA)(A;OICIID;0x1f01ff;;;SY)(A;OICIID;0x1200a9;;;BU)(A;OICIID;0x1301bf;;;AU)"},
      {"Server 2019: a file in it", json::object(), "C:\\Runbox\\run.bat",
       "O:BAD:(A;ID;0x1f01ff;;;BA)(A;ID;0x1f01ff;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(c.machine);
    vm.enter();
    // Created parent first in every case, so C:\Runbox exists before C:\Runbox\sub; each case then
    // reads only the path it names.
    for (const char *folder : {"C:\\Runbox", "C:\\Runbox\\sub", "C:\\QX_TOOLS", "C:\\Program Files (x86)",
                               "C:\\Program Files (x86)\\Hollinpack"})
      CreateDirectoryA(folder, NULL);
    // Written after the folders so that its parent, C:\Runbox, already exists.
    vm.put_file("C:\\Runbox\\run.bat", "@echo\r\n");
    EXPECT_EQ(sddl_of(c.path), c.sddl);
  }
}

// 32-bit Windows has no folder for 32-bit programs; whoever makes one makes
// an ordinary folder.
TEST(StockSecurity, ProgramFilesX86OnlyOn64BitWindows) {
  struct Case {
    const char *name;
    json machine;
    bool there;
  } cases[] = {
      {"XP", os("Microsoft Windows XP Professional", 5, 1, "x86"), false},
      {"Server 2003 x64", os("Windows Server 2003 R2 Enterprise x64 Edition", 5, 2, "x64"), true},
      {"Server 2019", json::object(), true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(c.machine);
    vm.enter();
    DWORD attributes = GetFileAttributesA("C:\\Program Files (x86)");
    // A missing path yields INVALID_FILE_ATTRIBUTES; a plain file of that name would also count as
    // "not there".
    EXPECT_EQ(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY), c.there);
  }
}

// A program started in XP's compatibility mode is told XP's version; ntdll
// tells the kernel's.
TEST(StockSecurity, KernelVersionUnderACompatibilityLayer) {
  const char program[] = "C:\\media\\tool.exe";
  // The Layers value names the program's path and asks for the XP SP3 layer for it.
  sim::host::TempMachine vm(json{{"registry",
                                  {{"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers",
                                    {{program, "~ WINXPSP3"}}}}}});
  vm.enter();
  // Set just around the two version calls, so the machine takes this process to be `program` and
  // applies its layer.
  setenv("SIM_PROGRAM_PATH", program, 1);
  OSVERSIONINFOA told{};
  told.dwOSVersionInfoSize = sizeof(told);
  ASSERT_TRUE(GetVersionExA(&told));
  typedef LONG(WINAPI * GetVersion_fn)(OSVERSIONINFOW *);
  // Cast through a plain function pointer before the final type, so that GCC does not warn about
  // casting between incompatible function types.
  auto kernel = reinterpret_cast<GetVersion_fn>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(kernel, nullptr);
  OSVERSIONINFOW real{};
  real.dwOSVersionInfoSize = sizeof(real);
  // RtlGetVersion returns an NTSTATUS; 0 is success.
  EXPECT_EQ(kernel(&real), 0);
  unsetenv("SIM_PROGRAM_PATH");
  // Major times ten plus minor: 5.1 gives 51 for the layered answer and 10.0 gives 100 for the
  // kernel's.
  EXPECT_EQ(told.dwMajorVersion * 10 + told.dwMinorVersion, 51u);
  EXPECT_EQ(real.dwMajorVersion * 10 + real.dwMinorVersion, 100u);
  EXPECT_EQ(real.dwBuildNumber, 17763u);
}

}  // namespace
