/*
 * Holds the user texts in two languages and shows them in message boxes. MessageText picks Chinese
 * or English for a MessageId by systemLcid, which SetupMain sets before any box can appear. The
 * three box functions differ only in buttons and caption. kMessages is indexed by MessageId, so
 * its rows must keep the enum's order and count. RebootSystem enables the shutdown privilege in
 * Setup's own token and requests a forced reboot; AskReboot calls it when quiet mode or the user
 * allows.
 */
#include <windows.h>

#include "common/win_holders.h"
#include "setup/messages.h"
#include "setup/setup_log.h"
#include "setup/setup_state.h"

// The Chinese texts are the code page 936 bytes of what the user reads.
const BilingualMessage kMessages[MSG_COUNT] = {
    {"\xb3\xcc\xd0\xf2\xb5\xb1\xc7\xb0\xd4\xcb\xd0\xd0\xd4\xda\xbc\xe6\xc8\xdd\xc4\xa3\xca\xbd\xcf\xc2\xa3\xa1",
     "The program is running in compatible mode."},
    {"\xb2\xd9\xd7\xf7\xcf\xb5\xcd\xb3\xb0\xe6\xb1\xbe\xb9\xfd\xd3\xda\xb3\xc2\xbe\xc9\xa3\xac\xb2\xbb\xd6\xa7\xb3\xd6"
     "\xb8\xb2\xb8\xc7\xb0\xb2\xd7\xb0\xb9\xa6\xc4\xdc\xa3\xa1",
     "The OS version does not support the replacement installation function."},
    {"PV Driver\xb0\xe6\xb1\xbe\xb9\xfd\xd3\xda\xb3\xc2\xbe\xc9\xa3\xac\xb2\xbb\xd6\xa7\xb3\xd6\xb8\xb2\xb8\xc7\xb0\xb2"
     "\xd7\xb0\xb9\xa6\xc4\xdc\xa3\xa1",
     "The PV driver version does not support the replacement installation function."},
    {"\xd2\xd1\xbe\xad\xb0\xb2\xd7\xb0\xc1\xcb\xcf\xe0\xcd\xac\xb0\xe6\xb1\xbe\xb5\xc4PV Driver\xa3\xa1",
     "PV driver of the same version already exists."},
    {"\xcf\xb5\xcd\xb3\xb7\xd6\xc7\xf8\xb5\xc4\xca\xa3\xd3\xe0\xbf\xd5\xbc\xe4\xb2\xbb\xd7\xe3\xa3\xa1",
     "The remaining space of the system partition is insufficient."},
    {"\xd7\xa2\xb2\xe1\xb1\xed\xb5\xc4XenPCI\xbc\xfc\xd6\xb5\xd0\xc5\xcf\xa2\xd2\xec\xb3\xa3\xa3\xac\xcd\xcb\xb3\xf6"
     "\xb0\xb2\xd7\xb0!",
     "XenPCI registry key is abnormal, exit installation."},
    {"\xb8\xb2\xb8\xc7\xb0\xb2\xd7\xb0\xb3\xc9\xb9\xa6\xa3\xac\xc7\xeb\xc1\xa2\xbc\xb4\xd6\xd8\xc6\xf4\xb2\xd9\xd7\xf7"
     "\xcf\xb5\xcd\xb3\xca\xb9\xd0\xc2\xb0\xe6\xb1\xbe\xc9\xfa\xd0\xa7\xa3\xa1",
     "Replacement installation succeeded. Restart the OS to make the new version to take effect."},
    {"\xcf\xc2\xc3\xe6\xb5\xc4\xb2\xd9\xd7\xf7\xbd\xab\xbb\xe1\xc9\xfd\xbc\xb6PV Driver\xa3\xac\xc7\xeb\xd1\xa1\xd4\xf1"
     "\xca\xc7\xb7\xf1\xd2\xaa\xbc\xcc\xd0\xf8\xc9\xfd\xbc\xb6\xa3\xa1",
     "The subsequent operation will upgrade the PV driver. Are you sure to continue?"},
    {"\xb0\xb2\xd7\xb0\xb3\xc9\xb9\xa6\xa3\xac\xc7\xeb\xc1\xa2\xbc\xb4\xd6\xd8\xc6\xf4\xb2\xd9\xd7\xf7\xcf\xb5\xcd\xb3"
     "\xca\xb9\xd0\xc2\xb0\xe6\xb1\xbe\xc9\xfa\xd0\xa7\xa3\xa1",
     "Installation succeeded. Restart the OS to make the new version to take effect."},
    {"\xcf\xc2\xc3\xe6\xb5\xc4\xb2\xd9\xd7\xf7\xbd\xab\xbb\xe1\xb0\xb2\xd7\xb0PV Driver\xa3\xac\xc7\xeb\xd1\xa1\xd4\xf1"
     "\xca\xc7\xb7\xf1\xd2\xaa\xbc\xcc\xd0\xf8\xb0\xb2\xd7\xb0\xa3\xa1",
     "The subsequent operation will install the PV driver. Are you sure to continue?"},
};

namespace {

// The system default LCID that selects the Chinese texts; every other locale gets English.
const LCID kChinesePrc = 2052;
const char kCaptionChinese[] = "\xcc\xe1\xca\xbe";
const char kCaptionEnglish[] = "Message";

bool chinese() { return systemLcid == kChinesePrc; }

}  // namespace

// message must be a MessageId below MSG_COUNT, since it indexes kMessages directly.
const char *MessageText(MessageId message) {
  return chinese() ? kMessages[message].chinese : kMessages[message].english;
}

// With a NULL caption MessageBoxA uses its default title; the NULL owner makes the box stand
// alone.
void ShowMessage(MessageId message) { MessageBoxA(NULL, MessageText(message), NULL, MB_OK); }

bool ConfirmUpgrade(MessageId message) {
  // Any result but IDYES, including 0 from a box that failed to show, is a refusal.
  int answer = MessageBoxA(NULL, MessageText(message), chinese() ? kCaptionChinese : kCaptionEnglish, MB_YESNO);
  if (answer == IDYES) {
    WriteSetupLog("[upgrade] Will begin the manual upgrade!");
    return true;
  }
  WriteSetupLog("[upgrade] User cancel the manual upgrade!");
  return false;
}

void AskReboot(MessageId message, BOOL quiet) {
  if (!quiet) {
    int answer =
        MessageBoxA(NULL, MessageText(message), chinese() ? kCaptionChinese : kCaptionEnglish, MB_OKCANCEL);
    // Cancel, or a box that failed, only logs and leaves the reboot to the user.
    if (answer != IDOK) {
      WriteSetupLog("[upgrade] User select the cancel button, Will reboot later!");
      return;
    }
  }
  RebootSystem();
}

// The token holder closes the process token on every return. The shutdown privilege must be
// enabled before ExitWindowsEx can reboot.
bool RebootSystem() {
  HandleHolder token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out())) {
    WriteSetupLog("[upgrade] Open Process Token failed, ErrorCode %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  TOKEN_PRIVILEGES privileges;
  privileges.PrivilegeCount = 1;
  // One entry, enabled; the lookup below fills in its LUID.
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueA(NULL, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
    WriteSetupLog("[upgrade] Lookup Privilege Value for shutdown failed, ErrorCode %lu",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // FALSE leaves the token's other privileges as they are; no previous state is asked for, so
  // nothing restores it.
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, NULL, NULL)) {
    WriteSetupLog("[upgrade] Adjust Token Privileges failed, ErrorCode %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // EWX_FORCE ends running programs without asking them; success means the request was accepted,
  // not that the reboot has happened.
  if (!ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0)) {
    WriteSetupLog("[upgrade] Call reboot failed");
    return false;
  }
  WriteSetupLog("[upgrade] Call reboot succeeded");
  return true;
}
