// Upgrade staging: the new files for the running Windows copied from
// "UpgradeDir" beside the program file into C:\zyrtools_temp\pvdriver, where
// the shutdown script that comes with them finishes the upgrade.
#pragma once
#include <windows.h>

extern const char kStagingRoot[];    // "C:\zyrtools_temp"
extern const char kStagingFolder[];  // "C:\zyrtools_temp\pvdriver"

// Stages the tree for `osDir`; true when the whole tree was copied. False
// (logged), before anything changes, when the own folder cannot be read;
// refuses a staging root that cannot be trusted (SecureStagingRoot) and a
// staging folder that is still there after the deletes.
bool CopyUpgradeFiles(const char *osDir);
// Recursive copy of a folder tree; false at the first failure (logged).
bool Copy_Directory(const char *source, const char *target);
// Removes the staging folder and everything in it, links as links (their
// targets stay), never through a folder that was swapped meanwhile; true when
// it is gone or was never there. The root is protected first
// (SecureStagingRoot), so that no user renames or replaces what it holds.
bool DeleteUpgradeTempFolder();
// Creates the staging root owned by Administrators with a protected DACL
// (SYSTEM and Administrators only), or checks an existing one (no link, owned
// by SYSTEM, Administrators or an administrator's own account) and gives it
// that owner and DACL, both through one handle that does not follow links.
// False (logged) when it cannot be trusted.
bool SecureStagingRoot();
