// The message catalogue: every text the updater shows, in English,
// Simplified Chinese and Traditional Chinese.
#pragma once

#include <string>

class CLanguageText {
public:
    enum { kEnglish = 1, kSimplifiedChinese = 2, kTraditionalChinese = 3 };

    // The one catalogue of the process, created on the first call. The entry
    // point makes that call before any worker thread exists; afterwards the
    // catalogue is only read, so no lock is needed.
    static CLanguageText* GetInstance();

    // The text of message `nId` (1..13) in the chosen language, as bytes in
    // the ANSI code page the text is meant for (GBK for both Chinese tables).
    // Empty for an unknown id or language.
    std::string GetText(int nId) const;

    // Language code (kEnglish, ...); set once by the entry point.
    int m_nLanguage = kEnglish;

private:
    CLanguageText() = default;
    CLanguageText(const CLanguageText&) = delete;
    CLanguageText& operator=(const CLanguageText&) = delete;
};

// Maps a Windows language id (primary language in the low 10 bits,
// sub-language above) to the catalogue's language code. Chinese variants of
// Taiwan, Hong Kong, Singapore and Macau read Traditional Chinese, every
// other Chinese variant Simplified Chinese, everything else English.
int ChooseLanguage(unsigned short wLangId);
