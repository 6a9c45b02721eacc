#include "install/WorkNames.h"

#include "DeviceNames.h"

bool IsDeviceName(const std::wstring& wstrComponent) {
    std::wstring wstrBase = wstrComponent.substr(0, wstrComponent.find(L'.'));
    while (!wstrBase.empty() && wstrBase.back() == L' ') wstrBase.pop_back();
    for (wchar_t& ch : wstrBase)
        if (ch >= L'a' && ch <= L'z') ch = static_cast<wchar_t>(ch - L'a' + L'A');
    for (const wchar_t* pszDevice : build::kDeviceNames)
        if (wstrBase == pszDevice) return true;
    return false;
}

bool IsWorkFileName(const std::string& strFile) {
    if (strFile.empty() || strFile.size() > kMaxWorkFileName || strFile[0] == '.') return false;
    std::wstring wstrFile;
    for (char ch : strFile) {
        const bool bPlain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                            ch == '-' || ch == '_' || ch == '.';
        if (!bPlain) return false;
        wstrFile += static_cast<wchar_t>(ch);
    }
    // Do NOT drop this check: "<work>\base\com1.zip" opens the serial port,
    // and a read of it waits for the port for ever.
    return !IsDeviceName(wstrFile);
}
