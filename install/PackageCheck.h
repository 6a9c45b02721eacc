// What a downloaded package must be before it is installed: the bytes that
// its name vouches for. A package file is called <name>_<md5>.zip
// (SplitPackageFileName in service/Manifest.h), the MD5 being that of its
// bytes.
#pragma once

#include <string>

// Is strText 32 hex digits (either case), as the MD5 in a package name?
bool IsMd5Text(const std::string& strText);
// Does a downloaded package match its name: the MD5 of its bytes equals
// the one the name carries (either case), the server sent the length it
// announced (-1: it announced none), and the file holds what was received?
bool DownloadMatchesName(const std::string& strNamedMd5, const std::string& strBytesMd5, long long nAnnounced,
                         unsigned long long nReceived, unsigned long long nOnDisk);
