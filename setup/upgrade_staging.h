// Upgrade staging: the new files for the running Windows copied from
// "UpgradeDir" beside the program file into C:\zyrtools_temp\pvdriver, where
// the shutdown script that comes with them finishes the upgrade.
//
// Setup, elevated, writes, deletes or walks only a tree that no one but
// SYSTEM and Administrators can ever have written: a root it made itself with
// its protected security given to CreateDirectory, whose identity (volume
// serial number and file index) it recorded then under HKLM, and what it made
// in that root. A root protected later may still be held open by a user who
// opened it before; so whatever else stands at the root's name (a user's
// folder, an older Setup's, a link, a root whose security changed) is never
// walked or reused: it is moved aside whole, as it is, and left there. Setup
// stages only where the folder rule holds the way down to the root, the
// volume root included (common/protected_path/staging_root.h).
#pragma once
#include <windows.h>

#include "common/protected_path/staging_root.h"
#include "common/win_holders.h"

extern const char kStagingFolder[];  // "C:\zyrtools_temp\pvdriver"

// Stages the tree for `osDir` in the root Setup made (made now when the one
// there is not Setup's, which is moved aside first); true when the whole tree
// was copied. False (logged) when the own folder cannot be read, when others
// may rename or replace what a folder above the root holds, when there is no
// such root (what stands at its name cannot be moved aside), or when the
// staging folder is still there after the deletes.
bool CopyUpgradeFiles(const char *osDir);
// Opens the root Setup made by the folder rule and holds it without delete
// sharing, so that the name leads to it as long as the holder lives; true
// once the staging folder in it is confirmed through handles to be a folder
// of its own, no link. False (logged, nothing held) otherwise. The caller keeps it while the
// staged script is registered or run.
bool HoldStagingRoot(HandleHolder *root);
// Recursive copy of a folder tree, with the wide functions; false at the
// first failure (logged).
bool Copy_Directory(const char *source, const char *target);
// Removes the staging folder and everything in it, links as links (their
// targets stay); true when it is gone or was never there. Only in the root
// Setup made: false (logged) when the root is not Setup's.
bool DeleteUpgradeTempFolder();
