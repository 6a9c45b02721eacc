// The support log: what one run of the updater did, for whoever has to find
// out why an update failed at a customer's desk.
//
// One UTF-8 text file in the updater's own folder (autoupdate.log), one line
// per event:
//
//   2026-12-16 20:30:57.123 request method=POST host=api.example.net path=/client_api/v1/update status=200 ...
//
// local time, the event, then key=value fields; a value with blanks or
// quotes is written in double quotes with \" and \\ escaped. The file is
// kept below kMaxBytes: when a run starts with a larger one, it becomes
// autoupdate.log.1 (replacing the older one) and a new file begins.
//
// What goes in is chosen by the callers and never holds a secret: no app
// key, no signing secret, no signature, no form, no query string, no launch
// argument, no proxy credential. Any thread; lines are written whole.
#pragma once

#include <string>

namespace supportlog {

constexpr unsigned long kMaxBytes = 256 * 1024;
constexpr const char* kFileName = "autoupdate.log";

// Starts logging into strFolder\autoupdate.log (ANSI path); the folder is
// created when missing. Before Open, and when the file cannot be opened,
// lines are dropped.
void Open(const std::string& strFolder);
// Ends logging (tests).
void Close();

// One line, built field by field and written when it goes out of scope.
class CLine {
public:
    explicit CLine(const char* pszEvent);
    ~CLine();
    CLine(const CLine&) = delete;
    CLine& operator=(const CLine&) = delete;

    // strValue is ANSI text (a path, a version); it is written as UTF-8.
    CLine& Add(const char* pszKey, const std::string& strValue);
    CLine& AddUtf8(const char* pszKey, const std::string& strValue);
    CLine& Add(const char* pszKey, long long nValue);

private:
    std::string m_strText;
};

// The form a value takes in a line (quoted when needed; control characters
// become blanks). UTF-8 in, UTF-8 out.
std::string FormatValue(const std::string& strUtf8);

// "https://user:pw@host:443/path?query" -> host "host:443", path "/path":
// what a line may say of a URL.
void SplitUrlForLog(const std::string& strUrl, std::string& strHost, std::string& strPath);

}  // namespace supportlog
