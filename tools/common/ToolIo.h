// File and console helpers of the companion programs. Paths are UTF-16 so
// folders outside the ANSI code page work; console output is written as raw
// bytes (UTF-8), which is what test scripts reading a pipe expect.
#pragma once

#include <string>

bool ReadWholeFile(const std::wstring& path, std::string& data);

// Writes a sibling temporary file and renames it over `path`, so a test that
// polls for the file never reads half of it. False on any failure.
bool WriteFileReplacing(const std::wstring& path, const std::string& data);

// Folder of the running executable, without trailing backslash.
std::wstring ModuleDirectory();

void WriteStdout(const std::string& bytes);
void WriteStderr(const std::string& bytes);
