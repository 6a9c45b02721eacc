// The client's half of the launch argument.
//
// The updater starts the client with the command line " <HEX>": one space,
// then the launch text encrypted with AES-128 in ECB mode under the launch
// key and written as upper-case hexadecimal. The launch text is
//   <updater folder>|<client id>|<API host>|<web host>
// in the ANSI code page, filled with zero bytes to whole 16-byte blocks (at
// least one zero byte is always added), so the plain text is the decrypted
// bytes up to the first zero byte.
#pragma once

#include <string>

// The launch key's 16 bytes from the four little-endian 32-bit words the
// build settings give (bytes 0..3 form word 0).
std::string LaunchKeyFromWords(const unsigned int (&words)[4]);

// The first argument's text in a Win32 command line: the program-name token
// is skipped (a quoted token or up to the first blank; the updater's own
// command line has an empty one), then the blanks after it; the rest, without
// trailing blanks, is returned.
std::string FirstArgumentText(const std::string& commandLine);

// Decrypts the sent form. False when the text holds anything but upper-case
// hex digits, has an odd length, or is not a whole, non-zero number of
// blocks; `plain` is then empty.
bool DecryptLaunchArgument(const std::string& hex, const std::string& key, std::string& plain);
