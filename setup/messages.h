// The user messages in Chinese (code page 936) and English, the three kinds
// of message box, and the forced reboot that ends both upgrade flows.
#pragma once
#include <windows.h>

struct BilingualMessage {
  const char *chinese;  // code page 936
  const char *english;
};

enum MessageId {
  MSG_COMPATIBLE_MODE,
  MSG_OS_TOO_OLD,
  MSG_PVDRIVER_TOO_OLD,
  MSG_SAME_VERSION,
  MSG_LOW_DISK_SPACE,
  MSG_XENPCI_ABNORMAL,
  MSG_UPGRADE_DONE,
  MSG_CONFIRM_UPGRADE,
  MSG_INSTALL_DONE,
  MSG_CONFIRM_INSTALL,
  MSG_COUNT
};

extern const BilingualMessage kMessages[MSG_COUNT];

// The text for the system default locale: Chinese for 2052 only.
const char *MessageText(MessageId message);
// A notice with an OK button and the system's default title.
void ShowMessage(MessageId message);
// A Yes/No question; true only for Yes.
bool ConfirmUpgrade(MessageId message);
// Reboots at once when quiet, else after OK; Cancel postpones it.
void AskReboot(MessageId message, BOOL quiet);
// Enables the shutdown privilege and forces a reboot; true when accepted.
bool RebootSystem();
