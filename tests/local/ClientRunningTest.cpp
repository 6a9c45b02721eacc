// Is the client running? Real processes started from copies of a fixture.
#include "local/ClientDetection.h"

#include <gtest/gtest.h>

#include "app/AutoUpdate.h"
#include "toolkit/Scoped.h"
#include "local/Settings.h"
#include "tests/TestUtil.h"

namespace {

std::string Fixture() { return GetModuleDir() + "\\..\\..\\tools\\fixture_nover.exe"; }

// A sleeping process started from `path`; ended by its handle afterwards.
class CSleeper {
public:
    explicit CSleeper(const std::string& path) {
        CopyFileA(Fixture().c_str(), path.c_str(), FALSE);
        std::string cmd = "\"" + path + "\" 30";
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (CreateProcessA(path.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            m_hProcess.Reset(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        Sleep(300);  // let it appear in the process list with its path
    }
    ~CSleeper() {
        if (m_hProcess.IsValid()) {
            TerminateProcess(m_hProcess.Get(), 0);
            WaitForSingleObject(m_hProcess.Get(), 5000);
        }
    }
    bool Started() const { return m_hProcess.IsValid(); }

private:
    CAutoHandle m_hProcess;
};

}  // namespace

TEST(ClientRunning, ExactImageNameAndPath) {
    CTempDir dir;
    CreateDirectoryA((dir / "other").c_str(), nullptr);
    const std::string client = dir / "Kestrova.exe";
    EXPECT_FALSE(IsProcessRunningFrom("Kestrova.exe", client));
    {
        CSleeper elsewhere(dir / "other\\Kestrova.exe");  // a second installation
        CSleeper lower(dir / "kestrova.exe.tmp");
        ASSERT_TRUE(elsewhere.Started());
        EXPECT_FALSE(IsProcessRunningFrom("Kestrova.exe", client));
        CSleeper ours(client);
        ASSERT_TRUE(ours.Started());
        EXPECT_TRUE(IsProcessRunningFrom("Kestrova.exe", client));
        EXPECT_FALSE(IsProcessRunningFrom("kestrova.exe", client));  // image name is case-sensitive
        std::string upper = client;
        upper[upper.size() - 12] = 'k';
        EXPECT_FALSE(IsProcessRunningFrom("Kestrova.exe", upper));  // so is the path

        CAutoUpdate update;
        update.m_strClientExe = client;
        EXPECT_TRUE(update.IsClientRunning());
    }
    EXPECT_FALSE(IsProcessRunningFrom("Kestrova.exe", client));
}
