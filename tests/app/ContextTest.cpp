// The updater context's single-instance mutex.
#include <gtest/gtest.h>

#include "app/AutoUpdate.h"

// Windows reads a backslash in a mutex name as the end of a namespace prefix such as "Local\", so
// a path cannot serve as it is. Colons and spaces stay.
TEST(UpdaterContext, MutexNameIsTheClientPathWithoutBackslashes) {
    EXPECT_EQ(MakeMutexName("C:\\Users\\user1\\AppData\\Roaming\\Kestrova_Tarnwick\\Kestrova.exe"),
              "C:Usersuser1AppDataRoamingKestrova_TarnwickKestrova.exe");
    EXPECT_EQ(MakeMutexName("\\\\server\\share\\a b\\K.exe"), "serversharea bK.exe");
    EXPECT_EQ(MakeMutexName(""), "");
}

TEST(UpdaterContext, SecondContextOfTheSameClientIsRefusedUntilTheFirstIsGone) {
    // The process id keeps the name clear of other test runs on the same machine.
    const std::string strClient = "C:\\kestrova-test\\" + std::to_string(GetCurrentProcessId()) + "\\Kestrova.exe";
    // On the heap, so that the test can end this context while others live on.
    auto* pFirst = new CAutoUpdate();
    pFirst->m_strClientExe = strClient;
    ASSERT_TRUE(pFirst->CheckSingleInstance());
    {
        CAutoUpdate second;
        second.m_strClientExe = strClient;
        EXPECT_FALSE(second.CheckSingleInstance());
        CAutoUpdate other;
        other.m_strClientExe = strClient + "2";
        EXPECT_TRUE(other.CheckSingleInstance()) << "another client has its own updater";
    }
    // By now the refused context above has been destroyed, which must not free the name.
    CAutoUpdate stillRefused;
    stillRefused.m_strClientExe = strClient;
    EXPECT_FALSE(stillRefused.CheckSingleInstance()) << "the first context still holds it";
    delete pFirst;
    // stillRefused keeps a handle too; only once every handle is closed is the name free.
    stillRefused.m_hMutex.Reset();
    CAutoUpdate third;
    third.m_strClientExe = strClient;
    EXPECT_TRUE(third.CheckSingleInstance());
}
