// Process entry of autoupdate.exe.
#include <windows.h>
#include <objbase.h>

#include <curl/curl.h>

#include "app/LanguageText.h"

int WINAPI WinMain(HINSTANCE /*hInstance*/, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/,
                   int /*nShowCmd*/) {
    curl_global_init(CURL_GLOBAL_ALL);
    CoInitialize(nullptr);

    // The language is fixed before any worker thread exists; afterwards the
    // catalogue is only read.
    CLanguageText::GetInstance()->m_nLanguage = ChooseLanguage(GetUserDefaultUILanguage());

    CoUninitialize();
    curl_global_cleanup();
    return 0;
}
