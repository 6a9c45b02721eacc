// The old packages a delta is applied to: for every installed package, a
// copy of the very archive that was installed last, in
// <work>\base\<name>.zip. One copy per package name, replaced by each
// install of that name and removed once update.ini no longer records the
// name. A copy is only ever used after its MD5 was found to be the one
// update.ini records, so a damaged or swapped copy costs a full download,
// never a wrong install.
#pragma once

#include <string>
#include <vector>

#include "service/Manifest.h"

// The copy for package strName; "" for a name whose copy would fail the work
// folder's name rule (IsWorkFileName: the service's answer names the
// package): such a package gets no copy, and its updates come whole.
std::string BasePathFor(const std::string& strWorkDir, const std::string& strName);

// Moves the installed archive strPackage into place as strName's copy
// (replacing the earlier one). False when it could not: there is then no
// copy, and the next update of that package is downloaded whole.
bool KeepAsBase(const std::string& strPackage, const std::string& strWorkDir, const std::string& strName);

// Does the file at strPath have the MD5 strMd5 (hex, either case)?
bool FileHasMd5(const std::string& strPath, const std::string& strMd5);

// The MD5 update.ini records for exactly the name strName (either case), ""
// when none.
std::string RecordedMd5(const std::vector<ManifestEntry>& vecInstalled, const std::string& strName);

// Deletes every copy whose name update.ini does not record.
void RemoveUnusedBases(const std::string& strWorkDir, const std::vector<ManifestEntry>& vecInstalled);
