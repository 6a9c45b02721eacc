// Parsing of layout attribute values. Plain functions over text: a value that
// cannot be read leaves the output untouched and returns false, so a control
// keeps its default for a malformed attribute.
#pragma once

#include <windows.h>

#include <string>

namespace uiattr {

bool ParseInt(const char* value, int& out);
bool ParseBool(const char* value, bool& out);              // "true"/"false" (any case), "1"/"0"
bool ParseRect(const char* value, RECT& out);              // "l,t,r,b"
bool ParseSize(const char* value, SIZE& out);              // "cx,cy"
bool ParseColor(const char* value, DWORD& out);            // "#AARRGGBB", "#RRGGBB" (opaque), "0x..."
// Image reference: "file='x.png' ..." or a bare "x.png"; gives the file name.
bool ParseImageFile(const char* value, std::string& out);

}  // namespace uiattr
