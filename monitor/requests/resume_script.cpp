#include <windows.h>
#include <aclapi.h>

#include <stdio.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_start.h"
#include "monitor/requests/resume_script.h"

namespace {

const char kResumeScriptFolder[] = "C:\\QX_TOOLS";
const char kResumeScriptPath[] = "C:\\QX_TOOLS\\qx_restartvda.bat";

// Rights that let their holder change what the script does: write or append
// (add a file to a folder), delete it or a child, change its security or owner.
const ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | 0x40 /* FILE_DELETE_CHILD */ | DELETE |
                                    WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool is_trusted_sid(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

class SecurityDescriptorHolder {
 public:
  SecurityDescriptorHolder() : sd_(NULL) {}
  ~SecurityDescriptorHolder() {
    if (sd_) LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR *out() { return &sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_;
};

}  // namespace

int IsProtectedFromOthers(const char *path) {
  PSID owner = NULL;
  PACL dacl = NULL;
  SecurityDescriptorHolder sd;
  if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            NULL, &dacl, NULL, sd.out()) != ERROR_SUCCESS)
    return 0;
  if (!owner || !is_trusted_sid(owner)) return 0;
  // A NULL DACL grants everyone everything.
  if (!dacl) return 0;
  ACL_SIZE_INFORMATION size;
  if (!GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation)) return 0;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void *ace = NULL;
    if (!GetAce(dacl, i, &ace)) return 0;
    ACE_HEADER *header = static_cast<ACE_HEADER *>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    ACCESS_ALLOWED_ACE *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
    if (!(allowed->Mask & kChangingRights)) continue;
    if (!is_trusted_sid(reinterpret_cast<PSID>(&allowed->SidStart))) return 0;
  }
  return 1;
}

void RunResumeScript(const char *function, const char *missing_text) {
  if (InterlockedExchange(&g_restartvda, 0) == 0) return;
  // Held open without write sharing while the script starts, so that it
  // cannot be changed between the test and the start.
  HandleHolder script(
      CreateFileA(kResumeScriptPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
  if (!script.valid()) {
    WriteLogFile(missing_text);
    return;
  }
  // The script runs as LocalSystem from a folder that any user can create.
  if (!IsProtectedFromOthers(kResumeScriptFolder) || !IsProtectedFromOthers(kResumeScriptPath)) {
    WriteLogFile("vda_tools not started: C:\\QX_TOOLS or its script is not protected.");
    WriteDebugLog(function, __LINE__, "The resume script is not protected; it was not started.");
    return;
  }
  char cmd[MAX_PATH];
  char arguments[MAX_PATH + 16];
  if (!SystemProgramPath("cmd.exe", cmd)) return;
  snprintf(arguments, sizeof(arguments), "/c \"\"%s\"\"", kResumeScriptPath);
  WriteLogFile("start vda_tools");
  StartProgramHidden(cmd, arguments);
  WriteLogFile("end vda_tools");
}
