// Starting the client with its launch argument:
//   " " + hex(AES-128-ECB(launch key, "<updater folder>|<client id>|<api host>|<web host>" + zero fill))
#pragma once

#include <string>

// Drops the scheme ("https://" when the text contains "https", else seven
// characters) and cuts at the last "/": "https://h:8443" gives "h:8443",
// "https://h/a/b" gives "h/a".
std::string GetHostFromUrl(const std::string& strUrl);

// The plain launch argument for an updater living in strAppDir.
std::string BuildLaunchPlainText(const std::string& strAppDir);

// The command line handed to the client: one space, then the encrypted
// argument in upper-case hex.
std::string BuildLaunchCommandLine(const std::string& strAppDir);
