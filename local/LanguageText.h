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

    // The text of message `nId` (1..17) in the chosen language, as stored:
    // GBK bytes (code page 936) for both Chinese tables, ASCII for English.
    // Empty for an unknown id or language.
    std::string GetText(int nId) const;
    // The same text as UTF-16, for display: the stored bytes are read in
    // code page 936 whatever the system's ANSI code page is, so a Chinese
    // text shows right on a Traditional-Chinese or a Western system too.
    std::wstring GetTextW(int nId) const;

    // Language code (kEnglish, ...); set once by the entry point.
    int m_nLanguage = kEnglish;

private:
    CLanguageText() = default;
    CLanguageText(const CLanguageText&) = delete;
    CLanguageText& operator=(const CLanguageText&) = delete;
};

// The code page of the catalogue's stored texts. English is ASCII and reads
// the same in it.
constexpr unsigned int kCatalogueCodePage = 936;

// Catalogue bytes as UTF-16: a text from GetText, or one formatted from it
// with ASCII values (numbers). Text in the ANSI code page (file names, the
// service's texts) is not catalogue text and must not be passed here.
std::wstring CatalogueTextToWide(const std::string& strText);

// Maps a Windows language id (primary language in the low 10 bits,
// sub-language above) to the catalogue's language code. Chinese variants of
// Taiwan, Hong Kong, Singapore and Macau read Traditional Chinese, every
// other Chinese variant Simplified Chinese, everything else English.
int ChooseLanguage(unsigned short wLangId);
