// The download worker: every pending package downloaded into the updater's
// own folder, checked against the name the service gave it, and installed
// whole or not at all (Transaction.h), one after the other.
#include "app/AutoUpdate.h"
#include "app/UpdateRun.h"
#include "install/DownLoadWnd.h"
#include "install/RunTrace.h"
#include "install/Transaction.h"
#include "local/Crypto.h"
#include "service/HttpClient.h"
#include "service/Manifest.h"
#include "service/Signing.h"

namespace {

constexpr DWORD kPauseAfterFailureMs = 1000;  // lets the failure text be read

char LowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

}  // namespace

bool IsMd5Text(const std::string& strText) {
    if (strText.size() != 32) return false;
    for (char ch : strText) {
        const char c = LowerAscii(ch);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool DownloadMatchesName(const std::string& strNamedMd5, const std::string& strBytesMd5, long long nAnnounced,
                         unsigned long long nReceived, unsigned long long nOnDisk) {
    if (!IsMd5Text(strNamedMd5) || strBytesMd5.size() != strNamedMd5.size()) return false;
    for (size_t i = 0; i < strNamedMd5.size(); ++i)
        if (LowerAscii(strNamedMd5[i]) != LowerAscii(strBytesMd5[i])) return false;
    if (nAnnounced >= 0 && static_cast<unsigned long long>(nAnnounced) != nReceived) return false;
    return nOnDisk == nReceived;
}

bool CAutoUpdate::DownloadPackages(CDownLoadWnd* pWnd) {
    if (pWnd == nullptr || !IsWindow(pWnd->GetHWND())) return false;
    const std::vector<std::string>& vecUrls = m_updateInfo.m_vecSections;
    if (vecUrls.empty()) return true;

    CHttpClient client;
    client.SetShare(m_httpShare.Get());
    client.SetUserAgent(MakeServiceUserAgent(m_strCurVersion).c_str());
    client.m_pCallback = pWnd;
    client.m_pCallbackTag = nullptr;
    // The package is hashed as it is written: checking it costs no second
    // pass over the file.
    CMd5Stream md5;
    client.m_onDownloadData = [&md5](const char* pData, size_t nSize) {
        if (pData == nullptr)
            md5.Restart();
        else
            md5.Update(pData, nSize);
    };
    pWnd->m_nPackageCount = static_cast<int>(vecUrls.size());

    const std::string strWork = GetWorkFolder(m_strDataDir);
    CreateDirectoryA(strWork.c_str(), nullptr);
    const std::string strFile = strWork + "\\download.zip";
    TransactionOptions options;
    options.onWaiting = [pWnd]() { pWnd->ShowWaitingForFile(); };
    for (size_t i = 0; i < vecUrls.size(); ++i) {
        const std::string& strUrl = vecUrls[i];
        const size_t nSlash = strUrl.rfind('/');
        if (nSlash == std::string::npos) continue;
        const std::string strFileName = strUrl.substr(nSlash + 1);
        pWnd->m_nPackageIndex = static_cast<int>(i);

        // Only a package whose name carries the MD5 of its bytes can be
        // checked; one that cannot be checked is not installed.
        std::string strName, strMd5;
        const bool bNamed = SplitPackageFileName(strFileName, strName, strMd5) && IsMd5Text(strMd5);
        bool bInstalled = false;
        bool bReported = false;
        if (bNamed) {
            runtrace::Mark('S', static_cast<unsigned>(i));
            const bool bDownloaded = client.DownloadToFile(strUrl.c_str(), strFile.c_str());
            client.CloseDownloadFile();  // checked, installed and deleted only once closed
            runtrace::Mark('E', static_cast<unsigned>(i));
            bReported = !bDownloaded;  // the client has shown the failure
            if (bDownloaded) {
                const unsigned long long nReceived = md5.Size();
                WIN32_FILE_ATTRIBUTE_DATA data = {};
                const unsigned long long nOnDisk =
                    GetFileAttributesExA(strFile.c_str(), GetFileExInfoStandard, &data)
                        ? (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow
                        : ~0ull;
                if (DownloadMatchesName(strMd5, md5.FinishHex(), client.GetAnnouncedSize(), nReceived, nOnDisk)) {
                    const InstallReport report =
                        InstallPackageTransaction(strFile, m_strDataDir, strName, strMd5, options);
                    bInstalled = report.outcome == InstallOutcome::kInstalled;
                    m_strLastBlockedFile = report.strBlockedFile;
                    m_strLastBlockingProgram = report.strHolder;
                }
                runtrace::Mark('I', static_cast<unsigned>(i));
            }
        }
        if (!bInstalled) {
            // A package that is not installed shows the download's failure
            // line, whatever stopped it, and is offered again next time.
            if (!bReported) pWnd->OnProgress(strUrl.c_str(), -1.0, -1.0);
            Sleep(kPauseAfterFailureMs);
        }
        DeleteFileA(strFile.c_str());
    }
    return true;
}

DWORD WINAPI DownloadThreadProc(LPVOID lpParam) {
    DownloadThreadParam* pParam = static_cast<DownloadThreadParam*>(lpParam);
    if (pParam == nullptr || pParam->pUpdate == nullptr || pParam->pWnd == nullptr) return 0;
    try {
        pParam->pUpdate->DownloadPackages(pParam->pWnd);
    } catch (...) {
        // out of memory somewhere in a download: the window still closes
    }
    pParam->pWnd->PostMessageA(WM_CLOSE, 0, 0);
    return 0;
}
