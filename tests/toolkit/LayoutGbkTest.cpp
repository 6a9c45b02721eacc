// Layout text under a GBK system code page: the UTF-8 text of the download
// layout must reach the label as GBK bytes. Runs under a Chinese locale; a
// different code page means the environment is wrong, and the test fails.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/UIlib.h"

TEST(LayoutGbk, LabelTextArrivesInGbk) {
    ASSERT_EQ(GetACP(), 936u);
    ASSERT_TRUE(toolkit_test::UseSkinPackageFromResources());
    CPaintManagerUI pm;
    ASSERT_TRUE(pm.LoadLayout("DownLoad.xml"));
    CControlUI* pLabel = pm.FindControl("downloadtext");
    ASSERT_NE(pLabel, nullptr);
    EXPECT_EQ(pLabel->GetText(), "\xCF\xC2\xD4\xD8\xD6\xD0 ...... ");  // 下载中 ......
}
