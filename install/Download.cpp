// The download worker: every pending package into temp.zip, installed,
// recorded in the manifest, one after the other.
#include "app/AutoUpdate.h"
#include "app/UpdateRun.h"
#include "install/DownLoadWnd.h"
#include "install/Install.h"
#include "install/RunTrace.h"
#include "service/HttpClient.h"
#include "service/Manifest.h"
#include "service/Signing.h"

namespace {

constexpr DWORD kPauseAfterFailureMs = 1000;  // lets the failure text be read

}  // namespace

bool CAutoUpdate::DownloadPackages(CDownLoadWnd* pWnd) {
    if (pWnd == nullptr || !IsWindow(pWnd->GetHWND())) return false;
    const std::vector<std::string>& vecUrls = m_updateInfo.m_vecSections;
    if (vecUrls.empty()) return true;

    CHttpClient client;
    client.SetShare(m_httpShare.Get());
    client.SetUserAgent(MakeServiceUserAgent(m_strCurVersion).c_str());
    client.m_pCallback = pWnd;
    client.m_pCallbackTag = nullptr;
    pWnd->m_nPackageCount = static_cast<int>(vecUrls.size());

    const std::string strTemp = m_strDataDir + "\\" + "temp.zip";
    const std::string strManifest = m_strDataDir + "\\update.ini";
    for (size_t i = 0; i < vecUrls.size(); ++i) {
        const std::string& strUrl = vecUrls[i];
        const size_t nSlash = strUrl.rfind('/');
        if (nSlash == std::string::npos) continue;
        const std::string strFileName = strUrl.substr(nSlash + 1);
        pWnd->m_nPackageIndex = static_cast<int>(i);

        runtrace::Mark('S', static_cast<unsigned>(i));
        const bool bOk = client.DownloadToFile(strUrl.c_str(), strTemp.c_str());
        client.CloseDownloadFile();  // installed and deleted only once closed
        runtrace::Mark('E', static_cast<unsigned>(i));
        if (bOk) {
            // Only a package installed whole is recorded; one that was
            // written in part stays pending and the next run offers it again.
            std::string strName, strMd5;
            if (InstallPackage(strTemp, m_strDataDir) && SplitPackageFileName(strFileName, strName, strMd5))
                WriteManifestEntry(strManifest, strName, strMd5);
            runtrace::Mark('I', static_cast<unsigned>(i));
        } else {
            Sleep(kPauseAfterFailureMs);
        }
        DeleteFileA(strTemp.c_str());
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
