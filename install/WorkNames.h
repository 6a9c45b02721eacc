// The names the updater gives the files it makes in its work folder from
// names the service's answer carries (a package's partial download, its
// kept copy). The answer is not ours: one rule decides which of its names
// may become a file there, so that none opens a device or leaves the folder.
#pragma once

#include <string>

// Does one path component name a device? Win32 opens the device for such a
// name in every folder of a path, whatever follows it: the text up to the
// first "." (all of it without one), the blanks at its end dropped and
// ASCII letters compared without case, is a name of install/DeviceNames.txt
// ("nul", "aux.txt", "COM1 .log", "con ", "COM\u00B9").
bool IsDeviceName(const std::wstring& wstrComponent);

// The longest file name the work folder takes from the service: with the
// data folder below %APPDATA% and the suffixes the updater adds
// (".info", ".delta"), its paths stay within MAX_PATH.
constexpr size_t kMaxWorkFileName = 150;

// May strFile, a bare file name made from a name the service gave, be made
// in the work folder? Only ASCII letters, digits, "-", "_" and ".", at most
// kMaxWorkFileName characters, not starting with "." (no "..", no hidden
// name), and no device name. A name that fails gets no file: no partial
// (the package downloads without resume), no kept copy (no delta).
bool IsWorkFileName(const std::string& strFile);
