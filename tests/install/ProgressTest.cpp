// What the progress window shows for each report, and which reports it
// shows when they come faster than frames.
#include "install/DownLoadWnd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/LanguageText.h"

namespace {

class ProgressTest : public ::testing::Test {
protected:
    void TearDown() override { CLanguageText::GetInstance()->m_nLanguage = CLanguageText::kEnglish; }
};

}  // namespace

TEST_F(ProgressTest, ProgressTextAndBar) {
    struct Case { double now, total; int count, index; const wchar_t* text; bool bar; int value; } cases[] = {
        {1572864, 3145728, 3, 1, L"update 3 packages in total,now it's downloading No.2(1.50M/3.00M)", true, 50},
        {2, 3, 3, 2, L"update 3 packages in total,now it's downloading No.3(0.00M/0.00M)", true, 66},
        {3145728, 3145728, 1, 0, L"update 1 packages in total,now it's downloading No.1(3.00M/3.00M)", true, 100},
        {0, 10, 2, 0, L"update 2 packages in total,now it's downloading No.1(0.00M/0.00M)", true, 0},
        {20, 10, 1, 0, L"update 1 packages in total,now it's downloading No.1(0.00M/0.00M)", false, 0},
        // 100.x % truncates to 100 before the range check; 101 % is out of range.
        {1005, 1000, 1, 0, L"update 1 packages in total,now it's downloading No.1(0.00M/0.00M)", true, 100},
        {3148800, 3145728, 2, 1, L"update 2 packages in total,now it's downloading No.2(3.00M/3.00M)", true, 100},
        {1010, 1000, 1, 0, L"update 1 packages in total,now it's downloading No.1(0.00M/0.00M)", false, 0},
    };
    for (const auto& c : cases) {
        const ProgressUpdate u = ComputeProgressUpdate(nullptr, c.total, c.now, c.count, c.index);
        EXPECT_TRUE(u.bSetText);
        EXPECT_EQ(u.strText, c.text);
        EXPECT_EQ(u.bSetValue, c.bar) << c.text;
        if (c.bar) {
            EXPECT_EQ(u.nValue, c.value) << c.text;
        }
    }
}

TEST_F(ProgressTest, UnknownTotalChangesNothing) {
    const ProgressUpdate u = ComputeProgressUpdate(nullptr, 0.0, 12345.0, 3, 0);
    EXPECT_FALSE(u.bSetText);
    EXPECT_FALSE(u.bSetValue);
}

TEST_F(ProgressTest, FailureTexts) {
    struct Case { const char* url; const wchar_t* text; } cases[] = {
        {"https://h/update/core_0a1b2c.zip", L"Download core_0a1b2c.zip failure"},
        {"https://h/update/sub/x_1.zip", L"Download sub/x_1.zip failure"},
        {"https://h/files/core_1.zip", L"Download https://h/files/core_1.zip failure"},
    };
    for (const auto& c : cases) {
        const ProgressUpdate u = ComputeProgressUpdate(c.url, -1.0, -1.0, 3, 1);
        EXPECT_TRUE(u.bSetText);
        EXPECT_EQ(u.strText, c.text);
        EXPECT_FALSE(u.bSetValue);
    }
    // A null text with -1/-1 is a progress report, not a failure.
    const ProgressUpdate p = ComputeProgressUpdate(nullptr, -1.0, -1.0, 3, 1);
    EXPECT_EQ(p.strText.find(L"update 3 packages in total,now it's downloading No.2("), 0u);
}

// The catalogue is GBK; the window gets Unicode, read from code page 936
// whatever the system's code page is, so both Chinese tables show right on
// any system. The package name between the words is ANSI text.
TEST_F(ProgressTest, ChineseCatalogueAsUnicode) {
    struct Case { int lang; const wchar_t* progress; const wchar_t* failure; } cases[] = {
        {CLanguageText::kSimplifiedChinese, L"共3个更新文件,正在下载第2个文件(1.50M/3.00M)",
         L"下载文件 a_1.zip 失败"},
        {CLanguageText::kTraditionalChinese, L"共3個更新文件,正在下載第2個文件(1.50M/3.00M)",
         L"下載文件 a_1.zip 失敗"},
    };
    for (const Case& c : cases) {
        CLanguageText::GetInstance()->m_nLanguage = c.lang;
        EXPECT_EQ(ComputeProgressUpdate(nullptr, 3145728, 1572864, 3, 1).strText, c.progress);
        EXPECT_EQ(ComputeProgressUpdate("https://h/update/a_1.zip", -1.0, -1.0, 3, 1).strText,
                  c.failure);
    }
}

// ---- merging the reports for the window ----

namespace {

struct Report {
    ULONGLONG ullMs;  // when the worker hands it in
    int nPackage;
    bool bKeep;       // a failure text
    std::wstring strText;
    int nValue;       // -1: the report sets no value
};

struct Frame {
    ULONGLONG ullMs;
    std::wstring strText;  // the label and the bar after the frame
    int nValue;
};

// Plays the reports through a coalescer as the window does: a posted task
// runs 1 ms after it was posted, a timer when it is due; the label and the
// bar keep what was last set.
std::vector<Frame> PlayReports(const std::vector<Report>& vecReports) {
    CProgressCoalescer coalescer;
    const ULONGLONG kNone = ~0ull;
    ULONGLONG ullDue = kNone;
    std::vector<Frame> vecFrames;
    Frame screen = {0, L"", 0};
    auto runDue = [&]() {
        const ULONGLONG ullNow = ullDue;
        const CProgressCoalescer::Step step = coalescer.Take(ullNow);
        ullDue = step.dwNextMs != 0 ? ullNow + step.dwNextMs : kNone;
        if (!step.bShow) return;
        if (step.update.bSetText) screen.strText = step.update.strText;
        if (step.update.bSetValue) screen.nValue = step.update.nValue;
        screen.ullMs = ullNow;
        vecFrames.push_back(screen);
    };
    for (const Report& r : vecReports) {
        while (ullDue != kNone && ullDue <= r.ullMs) runDue();
        ProgressUpdate update;
        update.bSetText = true;
        update.strText = r.strText;
        update.bSetValue = r.nValue >= 0;
        update.nValue = r.nValue >= 0 ? r.nValue : 0;
        if (coalescer.Submit(update, r.nPackage, r.bKeep)) {
            EXPECT_EQ(ullDue, kNone) << "a second task while one is pending";
            ullDue = r.ullMs + 1;
        }
    }
    while (ullDue != kNone) runDue();
    return vecFrames;
}

// One package's reports from 0 to 100 %, nStepMs apart from ullStartMs.
void AddPackage(std::vector<Report>& vec, int nPackage, ULONGLONG ullStartMs, ULONGLONG nStepMs, int nReports,
                int nStopAtPercent = 100) {
    for (int i = 0; i <= nReports; ++i) {
        const int nPercent = i * 100 / nReports;
        if (nPercent > nStopAtPercent) break;
        vec.push_back({ullStartMs + i * nStepMs, nPackage, false,
                       L"pkg" + std::to_wstring(nPackage) + L" " + std::to_wstring(i), nPercent});
    }
}

}  // namespace

TEST(ProgressCoalescer, BurstsKeepTheLastReportOfEachPackageAndEveryFailure) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::vector<std::wstring> mustShow;  // in this order (others may come between)
        std::wstring finalText;
        int finalValue;
    };
    std::vector<Case> cases;
    {
        Case c{"one burst, all at the same moment", {}, {}, L"pkg0 1000", 100};
        AddPackage(c.reports, 0, 5, 0, 1000);
        c.mustShow = {L"pkg0 1000"};
        cases.push_back(c);
    }
    {
        Case c{"packages back to back in one burst", {}, {}, L"pkg2 400", 100};
        AddPackage(c.reports, 0, 5, 0, 400);
        AddPackage(c.reports, 1, 5, 0, 400);
        AddPackage(c.reports, 2, 5, 0, 400);
        c.mustShow = {L"pkg0 400", L"pkg1 400", L"pkg2 400"};
        cases.push_back(c);
    }
    {
        // A failure half-way, the next package at once: the failure text is
        // shown with the bar where the failed package left it.
        Case c{"failure followed at once by the next package", {}, {}, L"pkg1 300", 100};
        AddPackage(c.reports, 0, 10, 1, 300, 40);
        c.reports.push_back({c.reports.back().ullMs, 0, true, L"failure pkg0", -1});
        AddPackage(c.reports, 1, c.reports.back().ullMs, 1, 300);
        c.mustShow = {L"failure pkg0", L"pkg1 300"};
        cases.push_back(c);
    }
    {
        Case c{"failure as the very last report", {}, {}, L"failure pkg0", 50};
        AddPackage(c.reports, 0, 0, 0, 200, 50);
        c.reports.push_back({c.reports.back().ullMs, 0, true, L"failure pkg0", -1});
        c.mustShow = {L"failure pkg0"};
        cases.push_back(c);
    }
    {
        Case c{"a slow steady download", {}, {}, L"pkg0 2000", 100};
        AddPackage(c.reports, 0, 0, 1, 2000);
        c.mustShow = {L"pkg0 2000"};
        cases.push_back(c);
    }
    {
        Case c{"reports further apart than a frame", {}, {}, L"pkg0 10", 100};
        AddPackage(c.reports, 0, 0, 50, 10);
        for (int i = 0; i <= 10; ++i) c.mustShow.push_back(L"pkg0 " + std::to_wstring(i));
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Frame> vecFrames = PlayReports(c.reports);
        ASSERT_FALSE(vecFrames.empty());
        EXPECT_EQ(vecFrames.back().strText, c.finalText);
        EXPECT_EQ(vecFrames.back().nValue, c.finalValue);
        size_t nNext = 0;
        for (const Frame& f : vecFrames) {
            if (nNext < c.mustShow.size() && f.strText == c.mustShow[nNext]) ++nNext;
        }
        EXPECT_EQ(nNext, c.mustShow.size()) << "first report never shown: #" << nNext;
        for (size_t i = 1; i < vecFrames.size(); ++i) {
            EXPECT_GE(vecFrames[i].ullMs - vecFrames[i - 1].ullMs, CProgressCoalescer::kFrameIntervalMs)
                << "frames " << i - 1 << " and " << i;
        }
    }
}

TEST(ProgressCoalescer, OneTaskAtATimeAndNothingLeftBehind) {
    CProgressCoalescer coalescer;
    ProgressUpdate update;
    update.bSetText = true;
    update.strText = L"a";
    // Nothing handed in: nothing to show, nothing pending.
    CProgressCoalescer::Step step = coalescer.Take(100);
    EXPECT_FALSE(step.bShow);
    EXPECT_EQ(step.dwNextMs, 0u);
    EXPECT_TRUE(coalescer.Submit(update, 0, false));
    EXPECT_FALSE(coalescer.Submit(update, 0, false)) << "the first task is still pending";
    step = coalescer.Take(100);
    EXPECT_TRUE(step.bShow);
    EXPECT_EQ(step.dwNextMs, 0u);
    // Shown just now: the next report posts a task, which holds it back
    // until the frame interval has passed, and stays pending meanwhile.
    update.strText = L"b";
    EXPECT_TRUE(coalescer.Submit(update, 0, false));
    step = coalescer.Take(110);
    EXPECT_FALSE(step.bShow);
    EXPECT_EQ(step.dwNextMs, CProgressCoalescer::kFrameIntervalMs - 10);
    update.strText = L"c";
    EXPECT_FALSE(coalescer.Submit(update, 0, false));
    step = coalescer.Take(100 + CProgressCoalescer::kFrameIntervalMs);
    EXPECT_TRUE(step.bShow);
    EXPECT_EQ(step.update.strText, L"c");
    EXPECT_EQ(step.dwNextMs, 0u);
    EXPECT_TRUE(coalescer.Submit(update, 0, false)) << "nothing pending any more";
}
