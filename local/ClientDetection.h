// What is installed: the client executable's product version.
#pragma once

#include <string>

// The version text every client without a readable version counts as.
constexpr const char kNoClientVersion[] = "1.101";

// ProductVersion of the "080404b0" (Chinese PRC, Unicode) string table of a
// file's version resource, as stored; kNoClientVersion when the file, the
// resource, that table or that value is missing.
std::string GetFileProductVersion(const char* pszPath);

// Does a process whose image name is exactly pszImageName (letter case
// included) run from exactly strExePath? Processes that cannot be opened or
// whose path cannot be read are passed over.
bool IsProcessRunningFrom(const char* pszImageName, const std::string& strExePath);
