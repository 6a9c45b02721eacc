/*
 * Compares a finished download's digest and byte counts with what its name and the server
 * promised, without touching the file itself.
 */
#include "install/PackageCheck.h"

#include "toolkit/UIString.h"

using uitext::AsciiLower;

bool IsMd5Text(const std::string& strText) {
    if (strText.size() != 32) return false;
    for (char ch : strText) {
        const char c = AsciiLower(ch);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool DownloadMatchesName(const std::string& strNamedMd5, const std::string& strBytesMd5, long long nAnnounced,
                         unsigned long long nReceived, unsigned long long nOnDisk) {
    if (!IsMd5Text(strNamedMd5) || strBytesMd5.size() != strNamedMd5.size()) return false;
    for (size_t i = 0; i < strNamedMd5.size(); ++i)
        if (AsciiLower(strNamedMd5[i]) != AsciiLower(strBytesMd5[i])) return false;
    // The sign is tested before the cast; otherwise -1 would become a huge unsigned length and
    // fail every unannounced download.
    if (nAnnounced >= 0 && static_cast<unsigned long long>(nAnnounced) != nReceived) return false;
    return nOnDisk == nReceived;
}
