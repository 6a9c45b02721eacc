// update.ini in the data folder: which package, in which build, is
// installed. One section per package name with one key, MD5:
//   [core]
//   MD5=9e107d9d372bb6826bd81d3542a419d6
#pragma once

#include <string>
#include <vector>

struct ManifestEntry {
    std::string strName;  // section name, ASCII letters lower-cased
    std::string strMd5;   // MD5 value as stored; "" when the key is missing
};

// Appends the manifest's entries in file order; a missing file adds nothing.
void ReadManifest(const std::string& strPath, std::vector<ManifestEntry>& vecEntries);

// Splits a package file name <name>_<md5>.zip: the name runs to the first
// "_", the MD5 from there to the first ".zip" (to the end when ".zip" comes
// before the "_"). False when the name lacks "_" or ".zip".
bool SplitPackageFileName(const std::string& strFileName, std::string& strName, std::string& strMd5);

// Records an installed package, replacing the section of the same name
// (section names compare without regard to case). False when the file
// could not be written (read-only, held, no room).
bool WriteManifestEntry(const std::string& strPath, const std::string& strName,
                        const std::string& strMd5);

// Removes the record of strName (its whole section). False when the file
// could not be written.
bool RemoveManifestEntry(const std::string& strPath, const std::string& strName);

// The first entry (in manifest order) whose name occurs in strFileName
// decides: installed when its MD5 occurs there too. Case-sensitive.
bool IsPackageInstalled(const std::vector<ManifestEntry>& vecEntries, const std::string& strFileName);
