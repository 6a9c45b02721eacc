/*
 * Keeps the user messages in three parallel tables and hands them out by number in the language
 * the shared object is set to. GetText returns the stored bytes, and GetTextW sends the same bytes
 * through CatalogueTextToWide to get UTF-16. ChooseLanguage only maps a Windows language id to one
 * of the language constants; it stores nothing. Several texts contain printf-style conversions, so
 * a message needs the same conversions in the same order in each table.
 */
#include "local/LanguageText.h"

#include <windows.h>

namespace {

// Sizes the three tables and bounds the ids. A new message needs this raised and an entry at the
// same position in each table: too many entries do not compile, but too few do, and leave null
// pointers that GetText would turn into a std::string. In the GBK tables the second byte of a
// character can be an ASCII letter or even a backslash. Where that letter is also a hex digit the
// literal is split, as in "\xDD" "d", because the escape would otherwise swallow the "d".
constexpr int kMessageCount = 19;

// English (ASCII).
const char* const kEnglishTexts[kMessageCount] = {
    "Invalid User",  // 1
    "Download",  // 2
    "failure",  // 3
    "Exit all clients before upgrade.",  // 4
    "Exit all clients and try later.",  // 5
    "update %d packages in total,now it's downloading No.%d(%.2lfM/%.2lfM)",  // 6
    "Downloading",  // 7
    "Current Version : %s \r\nlatest Version : %s \r\nUpgrade?",  // 8
    "new",  // 9
    "Exit",  // 10
    "Timeout",  // 11
    "Data analysis error",  // 12
    "No updates",  // 13
    "Waiting for a file in use",  // 14
    "Installing an update",  // 15
    "Package %s could not be verified",  // 16
    "The update could not be finished. Close the programs that use the client's files and start again.",  // 17
    "Version %s could not be started and was removed. Version %s was started again.",  // 18
    "%s could not be installed. Please try again later or contact support.",  // 19
};

// Simplified Chinese, as GBK (code page 936) bytes.
const char* const kSimplifiedTexts[kMessageCount] = {
    "\xCE\xDE\xD0\xA7\xD3\xC3\xBB\xA7",  // 1 无效用户
    "\xCF\xC2\xD4\xD8\xCE\xC4\xBC\xFE",  // 2 下载文件
    "\xCA\xA7\xB0\xDC",  // 3 失败
    "\xC7\xEB\xCF\xC8\xB9\xD8\xB1\xD5\xBF\xCD\xBB\xA7\xB6\xCB\xD4\xD9\xC9\xFD\xBC\xB6",  // 4 请先关闭客户端再升级
    "\xB5\xB1\xC7\xB0\xB3\xCC\xD0\xF2\xD5\xFD\xD4\xDA\xD4\xCB\xD0\xD0\xA3\xAC\xC7\xEB\xC9\xD4\xBA\xF3\xD4\xD9\xCA\xD4",  // 5 当前程序正在运行，请稍后再试
    "\xB9\xB2%d\xB8\xF6\xB8\xFC\xD0\xC2\xCE\xC4\xBC\xFE,\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xB5\xDA%d\xB8\xF6\xCE\xC4\xBC\xFE(%.2lfM/%.2lfM)",  // 6 共%d个更新文件,正在下载第%d个文件(%.2lfM/%.2lfM)
    "\xCF\xC2\xD4\xD8\xD6\xD0",  // 7 下载中
    "\xB5\xB1\xC7\xB0\xB0\xE6\xB1\xBE : %s \r\n\xD7\xEE\xD0\xC2\xB0\xE6\xB1\xBE : %s \r\n\xCA\xC7\xB7\xF1\xC9\xFD\xBC\xB6?",  // 8 当前版本 : %s \r\n最新版本 : %s \r\n是否升级?
    "\xD0\xC2",  // 9 新
    "\xC8\xA1\xCF\xFB\xB2\xA2\xCD\xCB\xB3\xF6",  // 10 取消并退出
    "\xBA\xF3\xCC\xA8\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC",  // 11 后台连接失败
    "\xBA\xF3\xCC\xA8\xCA\xFD\xBE\xDD\xB4\xED\xCE\xF3,\xBD\xE2\xCE\xF6\xCA\xA7\xB0\xDC",  // 12 后台数据错误,解析失败
    "\xCE\xDE\xB8\xFC\xD0\xC2\xCA\xFD\xBE\xDD",  // 13 无更新数据
    "\xB5\xC8\xB4\xFD\xB1\xBB\xD5\xBC\xD3\xC3\xB5\xC4\xCE\xC4\xBC\xFE",  // 14 等待被占用的文件
    "\xD5\xFD\xD4\xDA\xB0\xB2\xD7\xB0\xB8\xFC\xD0\xC2",  // 15 正在安装更新
    "\xB8\xFC\xD0\xC2\xB0\xFC %s \xCE\xDE\xB7\xA8\xD1\xE9\xD6\xA4",  // 16 更新包 %s 无法验证
    "\xB8\xFC\xD0\xC2\xCE\xB4\xC4\xDC\xCD\xEA\xB3\xC9\xA1\xA3\xC7\xEB\xB9\xD8\xB1\xD5\xD5\xFD\xD4\xDA\xCA\xB9\xD3\xC3\xBF\xCD\xBB\xA7\xB6\xCB\xCE\xC4\xBC\xFE\xB5\xC4\xB3\xCC\xD0\xF2\xA3\xAC\xC8\xBB\xBA\xF3\xD6\xD8\xD0\xC2\xC6\xF4\xB6\xAF\xA1\xA3",  // 17 更新未能完成。请关闭正在使用客户端文件的程序，然后重新启动。
    "\xB0\xE6\xB1\xBE %s \xCE\xDE\xB7\xA8\xC6\xF4\xB6\xAF\xA3\xAC\xD2\xD1\xB1\xBB\xD2\xC6\xB3\xFD\xA1\xA3\xD2\xD1\xD6\xD8\xD0\xC2\xC6\xF4\xB6\xAF\xB0\xE6\xB1\xBE %s\xA1\xA3",  // 18 版本 %s 无法启动，已被移除。已重新启动版本 %s。
    "%s \xCE\xDE\xB7\xA8\xB0\xB2\xD7\xB0\xA1\xA3\xC7\xEB\xC9\xD4\xBA\xF3\xD6\xD8\xCA\xD4\xBB\xF2\xC1\xAA\xCF\xB5\xBF\xCD\xB7\xFE\xA1\xA3",  // 19 %s 无法安装。请稍后重试或联系客服。
};

// Traditional Chinese, as GBK (code page 936) bytes.
const char* const kTraditionalTexts[kMessageCount] = {
    "\x9Fo\xD0\xA7\xD3\xC3\x91\xF4",  // 1 無效用戶
    "\xCF\xC2\xDD" "d\xCE\xC4\xBC\xFE",  // 2 下載文件
    "\xCA\xA7\x94\xA1",  // 3 失敗
    "\xD5\x88\xCF\xC8\xEAP\xE9]\xBF\xCD\x91\xF4\xB6\xCB\xD4\xD9\xC9\xFD\xBC\x89",  // 4 請先關閉客戶端再升級
    "\xAE\x94\xC7\xB0\xB3\xCC\xD0\xF2\xD5\xFD\xD4\xDA\xDF\\\xD0\xD0\xA3\xAC\xD5\x88\xC9\xD4\xE1\xE1\xD4\xD9\xD4\x87",  // 5 當前程序正在運行，請稍後再試
    "\xB9\xB2%d\x82\x80\xB8\xFC\xD0\xC2\xCE\xC4\xBC\xFE,\xD5\xFD\xD4\xDA\xCF\xC2\xDD" "d\xB5\xDA%d\x82\x80\xCE\xC4\xBC\xFE(%.2lfM/%.2lfM)",  // 6 共%d個更新文件,正在下載第%d個文件(%.2lfM/%.2lfM)
    "\xCF\xC2\xDD" "d\xD6\xD0",  // 7 下載中
    "\xAE\x94\xC7\xB0\xB0\xE6\xB1\xBE : %s \r\n\xD7\xEE\xD0\xC2\xB0\xE6\xB1\xBE : %s \r\n\xCA\xC7\xB7\xF1\xC9\xFD\xBC\x89?",  // 8 當前版本 : %s \r\n最新版本 : %s \r\n是否升級?
    "\xD0\xC2",  // 9 新
    "\xC8\xA1\xCF\xFB\x81K\xCD\xCB\xB3\xF6",  // 10 取消並退出
    "\xE1\xE1\xC5_\xDF" "B\xBD\xD3\xCA\xA7\x94\xA1",  // 11 後臺連接失敗
    "\xE1\xE1\xC5_\x94\xB5\x93\xFE\xE5" "e\xD5`,\xBD\xE2\xCE\xF6\xCA\xA7\x94\xA1",  // 12 後臺數據錯誤,解析失敗
    "\x9Fo\xB8\xFC\xD0\xC2\x94\xB5\x93\xFE",  // 13 無更新數據
    "\xB5\xC8\xB4\xFD\xB1\xBB\x81\xD7\xD3\xC3\xB5\xC4\xCE\xC4\xBC\xFE",  // 14 等待被佔用的文件
    "\xD5\xFD\xD4\xDA\xB0\xB2\xD1" "b\xB8\xFC\xD0\xC2",  // 15 正在安裝更新
    "\xB8\xFC\xD0\xC2\xB0\xFC %s \x9Fo\xB7\xA8\xF2\x9E\xD7" "C",  // 16 更新包 %s 無法驗證
    "\xB8\xFC\xD0\xC2\xCE\xB4\xC4\xDC\xCD\xEA\xB3\xC9\xA1\xA3\xD5\x88\xEAP\xE9]\xD5\xFD\xD4\xDA\xCA\xB9\xD3\xC3\xBF\xCD\x91\xF4\xB6\xCB\xCE\xC4\xBC\xFE\xB5\xC4\xB3\xCC\xD0\xF2\xA3\xAC\xC8\xBB\xE1\xE1\xD6\xD8\xD0\xC2\x86\xA2\x84\xD3\xA1\xA3",  // 17 更新未能完成。請關閉正在使用客戶端文件的程序，然後重新啟動。
    "\xB0\xE6\xB1\xBE %s \x9Fo\xB7\xA8\x86\xA2\x84\xD3\xA3\xAC\xD2\xD1\xB1\xBB\xD2\xC6\xB3\xFD\xA1\xA3\xD2\xD1\xD6\xD8\xD0\xC2\x86\xA2\x84\xD3\xB0\xE6\xB1\xBE %s\xA1\xA3",  // 18 版本 %s 無法啟動，已被移除。已重新啟動版本 %s。
    "%s \x9Fo\xB7\xA8\xB0\xB2\xD1" "b\xA1\xA3\xD5\x88\xC9\xD4\xE1\xE1\xD6\xD8\xD4\x87\xBB\xF2\xC2\x93\xC0M\xBF\xCD\xB7\xFE\xA1\xA3",  // 19 %s 無法安裝。請稍後重試或聯繫客服。
};

}  // namespace

// The static is initialised once even if several threads make the first call together. Callers all
// get the same object, so they share its language setting.
CLanguageText* CLanguageText::GetInstance() {
    // Created on first use and never destroyed: worker threads may still read
    // it while the process ends.
    static CLanguageText* s_pInstance = new CLanguageText();
    return s_pInstance;
}

std::string CLanguageText::GetText(int nId) const {
    // Ids start at 1: id 1 reads index 0 and id 19 reads index 18, while 0, negative ids and 20
    // give an empty text.
    if (nId < 1 || nId > kMessageCount) return std::string();
    switch (m_nLanguage) {
        case kEnglish: return kEnglishTexts[nId - 1];
        case kSimplifiedChinese: return kSimplifiedTexts[nId - 1];
        case kTraditionalChinese: return kTraditionalTexts[nId - 1];
        // A language value outside the three constants gives an empty text, not English.
        default: return std::string();
    }
}

// ASCII bytes mean the same in GBK, so one code page serves the English table as well as the
// Chinese ones. It is named explicitly, so the result does not depend on the system's ANSI code
// page.
std::wstring CLanguageText::GetTextW(int nId) const { return CatalogueTextToWide(GetText(nId)); }

std::wstring CatalogueTextToWide(const std::string& strText) {
    // MultiByteToWideChar treats an input length of 0 as an error, so an empty text is answered
    // here.
    if (strText.empty()) return std::wstring();
    const int nIn = static_cast<int>(strText.size());
    // The first call only measures. As the length is passed explicitly, no terminator is counted
    // and the string gets exactly the characters: the two bytes "\xD0\xC2" give nOut = 1. With
    // flags 0, invalid bytes are replaced or dropped instead of failing the call.
    const int nOut = MultiByteToWideChar(kCatalogueCodePage, 0, strText.data(), nIn, nullptr, 0);
    if (nOut <= 0) return std::wstring();
    std::wstring strWide(static_cast<size_t>(nOut), L'\0');
    // Must get the same code page, flags and input as the measuring call, or nOut may not fit.
    MultiByteToWideChar(kCatalogueCodePage, 0, strText.data(), nIn, &strWide[0], nOut);
    return strWide;
}

int ChooseLanguage(unsigned short wLangId) {
    // A language id holds the primary language in its low 10 bits and the sublanguage in the 6
    // above. 0x0404 splits into 0x04 and 1 and gives Traditional, 0x0804 into 0x04 and 2 and gives
    // Simplified, and 0x0409 has primary 0x09 and gives English.
    const unsigned primary = wLangId & 0x3FFu;
    const unsigned sub = wLangId >> 10;
    const unsigned kLangChinese = 0x04;
    if (primary != kLangChinese) return CLanguageText::kEnglish;
    // SUBLANG_CHINESE_TRADITIONAL (1), _HONGKONG (3), _SINGAPORE (4), _MACAU (5)
    if (sub == 1 || sub == 3 || sub == 4 || sub == 5) return CLanguageText::kTraditionalChinese;
    // Takes each Chinese sublanguage not listed above, including the neutral 0 of id 0x0004.
    return CLanguageText::kSimplifiedChinese;
}
