// Layouts without windows: the skin package the program carries, the two
// layouts built from it, their geometry at two scales, and the parsing rules
// the layouts rely on.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/UIAttr.h"
#include "toolkit/UIlib.h"

using namespace toolkit_test;

namespace {

// The resource settings are static in CPaintManagerUI and thus shared by the whole test program.
// The LayoutParse tests below switch them to loose files, so each test here installs the package
// anew. If that fails, the assertion in SetUp keeps the test body from running.
class SkinLayoutTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(UseSkinPackageFromResources()); }
};

std::string Ansi(const wchar_t* psz) {
    // The first call just asks for the size, which includes the terminator because of the length
    // -1. The second one fills the buffer, and the resize drops the terminator again.
    int n = WideCharToMultiByte(CP_ACP, 0, psz, -1, nullptr, 0, nullptr, nullptr);
    std::string str(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, psz, -1, &str[0], n, nullptr, nullptr);
    str.resize(static_cast<size_t>(n - 1));
    return str;
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string RectText(const RECT& rc) {
    return std::to_string(rc.left) + "," + std::to_string(rc.top) + "," + std::to_string(rc.right) +
           "," + std::to_string(rc.bottom);
}

}  // namespace

TEST_F(SkinLayoutTest, PackageHoldsTheEighteenEntriesAtTheirSizes) {
    struct Entry {
        const char* pszName;
        int cx, cy;  // 0: not a picture
    };
    const Entry kEntries[] = {
        {"ShowStart.xml", 0, 0},        {"DownLoad.xml", 0, 0},
        {"SplashScreen.png", 150, 150}, {"SplashScreen@125.png", 188, 188},
        {"SplashScreen@150.png", 225, 225}, {"SplashScreen@175.png", 263, 263},
        {"SplashScreen@200.png", 300, 300}, {"bg.png", 476, 247},
        {"bg@125.png", 595, 309},       {"bg@150.png", 715, 371},
        {"bg@175.png", 833, 432},       {"bg@200.png", 952, 494},
        {"progress.png", 417, 10},      {"progress@125.png", 535, 13},
        {"progress@150.png", 642, 15},  {"progress@175.png", 758, 18},
        {"progress@200.png", 834, 20},  {"autoupdate.ico", 0, 0},
    };
    std::vector<char> vecZip = SkinPackageBytes();
    HZIP hz = OpenZip(vecZip.data(), static_cast<unsigned>(vecZip.size()), nullptr);
    ASSERT_NE(hz, nullptr);
    ZIPENTRY ze;
    // Index -1 asks about the archive as a whole and leaves the number of entries in ze.index. The
    // loop reuses ze for the single entries, so it copies that number into n first.
    GetZipItem(hz, -1, &ze);
    std::set<std::string> setNames;
    for (int i = 0, n = ze.index; i < n; ++i) {
        ASSERT_EQ(GetZipItem(hz, i, &ze), ZR_OK);
        setNames.insert(ze.name);
    }
    CloseZip(hz);
    // Together with the lookup of each listed name below, this also rules out additional entries:
    // 18 different names, and the 18 expected ones among them.
    EXPECT_EQ(setNames.size(), 18u);
    for (const Entry& e : kEntries) {
        EXPECT_EQ(setNames.count(e.pszName), 1u) << e.pszName << " is not at the package root";
        if (!e.cx) continue;
        std::vector<char> vecPng;
        ASSERT_TRUE(CPaintManagerUI::LoadResourceData(e.pszName, vecPng)) << e.pszName;
        int cx = 0, cy = 0;
        ASSERT_TRUE(PngSize(vecPng, cx, cy)) << e.pszName;
        EXPECT_EQ(cx, e.cx) << e.pszName;
        EXPECT_EQ(cy, e.cy) << e.pszName;
        // In a PNG file the signature, the chunk header, width, height and bit depth fill bytes 0
        // to 24, so byte 25 is the colour type. 6 means true colour with alpha.
        EXPECT_EQ(vecPng[25], 6) << e.pszName << " must be RGBA";
    }
}

TEST_F(SkinLayoutTest, SplashLayoutIsOneBackgroundLayout) {
    CPaintManagerUI pm;
    ASSERT_TRUE(pm.LoadLayout("ShowStart.xml"));
    EXPECT_EQ(pm.GetInitSize().cx, 150);
    EXPECT_EQ(pm.GetInitSize().cy, 150);
    // The caption is given as insets at the sides and a height. A right value of 0 reaches to the
    // right edge, and 150 is the full height of the window, so the splash can be dragged anywhere.
    EXPECT_TRUE(SameRect(pm.GetCaptionRect(), {0, 0, 0, 150}));
    EXPECT_TRUE(pm.IsLayered());
    auto* pRoot = dynamic_cast<CVerticalLayoutUI*>(pm.GetRoot());
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->GetCount(), 0);
    EXPECT_EQ(pRoot->GetBkImage(), "SplashScreen.png");
    pm.DoLayout(150, 150);
    EXPECT_TRUE(SameRect(pRoot->GetPos(), {0, 0, 150, 150}));
}

TEST_F(SkinLayoutTest, DownloadLayoutBuildsItsControlTree) {
    CPaintManagerUI pm;
    ASSERT_TRUE(pm.LoadLayout("DownLoad.xml"));
    EXPECT_EQ(pm.GetInitSize().cx, 476);
    EXPECT_EQ(pm.GetInitSize().cy, 247);
    EXPECT_TRUE(SameRect(pm.GetCaptionRect(), {0, 0, 0, 247}));
    EXPECT_TRUE(pm.IsLayered());
    EXPECT_TRUE(pm.IsGdiplusText());
    EXPECT_EQ(pm.GetTextRenderingHint(), 5);
    CUiFontInfo font = pm.GetFontInfo(-1);
    EXPECT_EQ(font.strName, L"\u5FAE\u8F6F\u96C5\u9ED1");  // 微软雅黑
    EXPECT_EQ(font.nSize, 12);

    auto* pRoot = dynamic_cast<CVerticalLayoutUI*>(pm.GetRoot());
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->GetName(), "background");
    EXPECT_EQ(pRoot->GetBkImage(), "bg.png");
    // Asserted because the children are fetched by index below: first the filler, then the label,
    // then the progress bar.
    ASSERT_EQ(pRoot->GetCount(), 3);
    EXPECT_NE(dynamic_cast<CHorizontalLayoutUI*>(pRoot->GetItemAt(0)), nullptr);

    auto* pLabel = dynamic_cast<CLabelUI*>(pm.FindControl("downloadtext"));
    ASSERT_NE(pLabel, nullptr);
    // Compares pointers: looking up the name must return the very object that stands at this place
    // in the tree, not a copy.
    EXPECT_EQ(pLabel, pRoot->GetItemAt(1));
    EXPECT_EQ(pLabel->GetFixedHeight(), 16);
    EXPECT_EQ(pLabel->GetVAlign(), UiAlign::kCenter);
    EXPECT_EQ(pLabel->GetTextColor(), 0xFFFFFFFFu);
    EXPECT_TRUE(SameRect(pLabel->GetTextPadding(), {16, 0, 0, 0}));
    // The layout's UTF-8 text arrives in the ANSI code page.
    EXPECT_EQ(pLabel->GetText(), Ansi(L"\u4E0B\u8F7D\u4E2D ...... ").c_str());

    auto* pProgress = dynamic_cast<CProgressUI*>(pm.FindControl("progress"));
    ASSERT_NE(pProgress, nullptr);
    EXPECT_EQ(pProgress, pRoot->GetItemAt(2));
    EXPECT_EQ(pProgress->GetFixedHeight(), 10);
    EXPECT_TRUE(SameRect(pProgress->GetPadding(), {16, 0, 46, 0}));
    EXPECT_EQ(pProgress->GetMinValue(), 0);
    EXPECT_EQ(pProgress->GetMaxValue(), 100);
    EXPECT_EQ(pProgress->GetValue(), 0);
    // Colours are held as alpha, red, green, blue. BF is 191 of 255, so the bar is about three
    // quarters opaque.
    EXPECT_EQ(pProgress->GetForeColor(), 0xBF17377Au);
    EXPECT_EQ(pProgress->GetBorderRound().cx, 5);
    EXPECT_EQ(pProgress->GetBorderRound().cy, 5);
    // An unknown name gives a null pointer, so callers have to test the result before using it.
    EXPECT_EQ(pm.FindControl("nosuchcontrol"), nullptr);
}

TEST_F(SkinLayoutTest, DownloadGeometryScalesWithDpi) {
    // The rows sit at the bottom edge; the filler takes what is left.
    for (int nDpi : {96, 120, 144, 192}) {
        CPaintManagerUI pm;
        ASSERT_TRUE(pm.LoadLayout("DownLoad.xml"));
        // Set after loading: the layout keeps its unscaled numbers, and the scale is applied when
        // sizes are asked for and controls are placed.
        pm.SetDPI(nDpi);
        SIZE sz = pm.GetScaledInitSize();
        EXPECT_EQ(sz.cx, MulDiv(476, nDpi, 96));
        EXPECT_EQ(sz.cy, MulDiv(247, nDpi, 96));
        pm.DoLayout(sz.cx, sz.cy);
        // Each length is scaled and rounded by itself before it is subtracted. At 120 DPI the
        // window is 595 by 309, and 10, 16 and 46 become 13, 20 and 58. The bar is then
        // 20,296,537,309, the label 0,276,595,296 and the filler 0,0,595,276.
        auto s = [nDpi](int n) { return MulDiv(n, nDpi, 96); };
        RECT rcProgress = pm.FindControl("progress")->GetPos();
        RECT rcLabel = pm.FindControl("downloadtext")->GetPos();
        RECT rcFiller = static_cast<CContainerUI*>(pm.GetRoot())->GetItemAt(0)->GetPos();
        RECT rcWantProgress = {s(16), sz.cy - s(10), sz.cx - s(46), sz.cy};
        RECT rcWantLabel = {0, sz.cy - s(10) - s(16), sz.cx, sz.cy - s(10)};
        RECT rcWantFiller = {0, 0, sz.cx, rcWantLabel.top};
        EXPECT_TRUE(SameRect(rcProgress, rcWantProgress)) << nDpi << ": " << RectText(rcProgress);
        EXPECT_TRUE(SameRect(rcLabel, rcWantLabel)) << nDpi << ": " << RectText(rcLabel);
        EXPECT_TRUE(SameRect(rcFiller, rcWantFiller)) << nDpi << ": " << RectText(rcFiller);
    }
}

TEST_F(SkinLayoutTest, CaptionDragExceptOverTheProgressBar) {
    CPaintManagerUI pm;
    ASSERT_TRUE(pm.LoadLayout("DownLoad.xml"));
    // The hit test works with the positions of the controls, so the layout has to be placed before
    // points are checked.
    pm.DoLayout(476, 247);
    RECT rcLabel = pm.FindControl("downloadtext")->GetPos();
    RECT rcBar = pm.FindControl("progress")->GetPos();
    EXPECT_TRUE(pm.IsCaptionPoint({200, 50})) << "background";
    EXPECT_TRUE(pm.IsCaptionPoint({rcLabel.left + 30, (rcLabel.top + rcLabel.bottom) / 2})) << "label";
    // The bar ends 46 before the right edge, at 430. The point at 440 is level with the bar but
    // lies on the root, so it can still be dragged.
    EXPECT_TRUE(pm.IsCaptionPoint({rcBar.right + 10, (rcBar.top + rcBar.bottom) / 2}))
        << "background right of the bar";
    EXPECT_FALSE(pm.IsCaptionPoint({(rcBar.left + rcBar.right) / 2, (rcBar.top + rcBar.bottom) / 2}))
        << "progress bar";
    // The window is 476 wide, so this point lies beyond its right edge although its height would
    // fit the caption.
    EXPECT_FALSE(pm.IsCaptionPoint({500, 50})) << "outside the window";
}

TEST_F(SkinLayoutTest, ImageVariantFollowsTheScale) {
    struct Case {
        int nDpi;
        const char* pszWant;
    };
    // 96 DPI is 100 percent, so 168 gives 175. A variant is taken only when the scale matches it;
    // 110 DPI is not rounded to the nearest one but falls back to the plain name.
    const Case kCases[] = {
        {96, "SplashScreen.png"},      {120, "SplashScreen@125.png"}, {144, "SplashScreen@150.png"},
        {168, "SplashScreen@175.png"}, {192, "SplashScreen@200.png"},
        {216, "SplashScreen.png"},  // 225 %: no variant, the plain image is scaled
        {110, "SplashScreen.png"},  // 114 %
    };
    for (const Case& c : kCases) {
        CPaintManagerUI pm;
        pm.SetDPI(c.nDpi);
        EXPECT_EQ(pm.ResolveImageName("SplashScreen.png"), c.pszWant) << c.nDpi;
    }
}

TEST(LayoutParse, MalformedLayoutsBuildNothing) {
    // In the last row the Label is a known control, but it sits inside an unknown one. It is
    // dropped with its parent and not moved up to become the root.
    const char* const kBad[] = {
        "",
        "<Window size=\"10,10\">",                        // not well-formed
        "<Dialog><VerticalLayout/></Dialog>",             // wrong root
        "<Window size=\"10,10\"><Font id=\"0\"/></Window>",  // no control
        "<Window><Unknown><Label/></Unknown></Window>",   // unknown control only
    };
    for (const char* pszXml : kBad) {
        CPaintManagerUI pm;
        EXPECT_EQ(CDialogBuilder::Create(pszXml, strlen(pszXml), &pm), nullptr) << pszXml;
        // The fourth layout has a valid size but no control. Its size must not reach the manager,
        // so settings may be applied only once a control has been built.
        EXPECT_EQ(pm.GetInitSize().cx, 0) << "settings stay untouched: " << pszXml;
    }
}

TEST(LayoutParse, AttributeValues) {
    DWORD dw = 0;
    EXPECT_TRUE(uiattr::ParseColor("#BF17377A", dw));
    EXPECT_EQ(dw, 0xBF17377Au);
    // Six digits carry no alpha and are taken as opaque, so 102030 becomes FF102030. With eight
    // digits the first two are the alpha.
    EXPECT_TRUE(uiattr::ParseColor("#102030", dw));
    EXPECT_EQ(dw, 0xFF102030u);
    EXPECT_TRUE(uiattr::ParseColor("0x80FFFFFF", dw));
    EXPECT_EQ(dw, 0x80FFFFFFu);
    // Besides missing or wrong characters this covers wrong lengths: five and ten digits are
    // refused, not padded or cut.
    for (const char* psz : {"", "#", "#12345", "#GG000000", "red", "#1234567890"})
        EXPECT_FALSE(uiattr::ParseColor(psz, dw)) << psz;
    // Starts with a value that is not in the text, so a field the parser leaves out would be
    // noticed. The blank after the first comma is allowed.
    RECT rc = {9, 9, 9, 9};
    EXPECT_TRUE(uiattr::ParseRect("16, 0,46,0", rc));
    EXPECT_TRUE(SameRect(rc, {16, 0, 46, 0}));
    // Exactly four numbers are needed: too few, too many, letters, an empty field and a number too
    // large for 32 bits are each refused.
    for (const char* psz : {"1,2,3", "1,2,3,4,5", "a,b,c,d", "1,,3,4", "99999999999,0,0,0"})
        EXPECT_FALSE(uiattr::ParseRect(psz, rc)) << psz;
    std::string strFile;
    // The value is either a list of settings, from which just the file is taken, or a bare file
    // name. A list with an empty file counts as an error.
    EXPECT_TRUE(uiattr::ParseImageFile("file='bg.png' corner='2,2,2,2'", strFile));
    EXPECT_EQ(strFile, "bg.png");
    EXPECT_TRUE(uiattr::ParseImageFile("logo.png", strFile));
    EXPECT_EQ(strFile, "logo.png");
    EXPECT_FALSE(uiattr::ParseImageFile("file=''", strFile));
}

TEST(LayoutParse, LayoutsAreReadFromFilesWithoutPackage) {
    CTempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir.Sub("Mini.xml"),
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<Window size=\"40,30\" caption=\"0,0,0,10\">"
                               "<HorizontalLayout><Label name=\"a\" width=\"10\"/><Control/>"
                               "<Label name=\"b\" width=\"5\" padding=\"2,0,3,0\"/></HorizontalLayout>"
                               "</Window>"));
    // A package installed by an earlier test would still be in force, as these settings are
    // static. It is removed first, then files are chosen as the source and the folder is set.
    CPaintManagerUI::SetResourceZip(nullptr, 0, nullptr);
    CPaintManagerUI::SetResourceType(UILIB_FILE);
    CPaintManagerUI::SetResourcePath(dir.Path().c_str());
    CPaintManagerUI pm;
    ASSERT_TRUE(pm.LoadLayout("Mini.xml"));
    // The failed load must leave the first layout in place: the checks below still use the
    // controls of Mini.xml from the same manager.
    EXPECT_FALSE(pm.LoadLayout("Missing.xml"));
    pm.DoLayout(40, 30);
    // 40 = a:10 + b:5 + padding 2+3, the plain Control takes the other 20.
    EXPECT_TRUE(SameRect(pm.FindControl("a")->GetPos(), {0, 0, 10, 30}));
    EXPECT_TRUE(SameRect(static_cast<CContainerUI*>(pm.GetRoot())->GetItemAt(1)->GetPos(),
                         {10, 0, 30, 30}));
    // The plain Control ends at 30. The left padding of 2 puts the label at 32, its width of 5
    // ends it at 37, and the right padding of 3 fills up to 40.
    EXPECT_TRUE(SameRect(pm.FindControl("b")->GetPos(), {32, 0, 37, 30}));
    EXPECT_TRUE(pm.IsCaptionPoint({5, 5}));
    EXPECT_FALSE(pm.IsCaptionPoint({5, 15})) << "below the caption band";
    EXPECT_FALSE(pm.IsCaptionPoint({15, 5})) << "a plain Control is not static";
}

// Files below the resource path stand in for a package only when the
// program asked for files; a program that expects a package finds nothing.
TEST(LayoutParse, LooseFilesOnlyForFileResources) {
    CTempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir.Sub("ShowStart.xml"),
                               "<Window size=\"150,150\"><VerticalLayout /></Window>"));
    CPaintManagerUI::SetResourceZip(nullptr, 0, nullptr);
    CPaintManagerUI::SetResourcePath(dir.Path().c_str());
    struct Case { int nType; bool bFound; } cases[] = {
        {UILIB_FILE, true}, {UILIB_ZIP, false}, {UILIB_RESOURCE, false}, {UILIB_ZIPRESOURCE, false},
    };
    // The file and the path stay the same throughout and only the type changes. Loading a layout,
    // reading the data and asking whether it exists must agree for each type, so that no caller
    // gets a different answer from another entry point.
    for (const Case& c : cases) {
        CPaintManagerUI::SetResourceType(c.nType);
        CPaintManagerUI pm;
        std::vector<char> vecData;
        EXPECT_EQ(pm.LoadLayout("ShowStart.xml"), c.bFound) << "type " << c.nType;
        EXPECT_EQ(CPaintManagerUI::LoadResourceData("ShowStart.xml", vecData), c.bFound) << c.nType;
        EXPECT_EQ(CPaintManagerUI::ResourceExists("ShowStart.xml"), c.bFound) << c.nType;
    }
    // The type is static and outlives this test. The last row leaves it at UILIB_ZIPRESOURCE, so
    // it is set back to files.
    CPaintManagerUI::SetResourceType(UILIB_FILE);
}

TEST(LayoutParse, ProgressAcceptsOnlyNewValuesInRange) {
    CProgressUI bar;
    bar.SetValue(50);
    EXPECT_EQ(bar.GetValue(), 50);
    // Values out of range are ignored, not clamped: 101 must not turn into 100, nor -1 into 0. The
    // limits 0 and 100 themselves are accepted, as the lines below show.
    for (int n : {101, -1, 1000})
        bar.SetValue(n);
    EXPECT_EQ(bar.GetValue(), 50) << "out-of-range values leave the bar where it was";
    bar.SetValue(100);
    EXPECT_EQ(bar.GetValue(), 100);
    bar.SetValue(0);
    EXPECT_EQ(bar.GetValue(), 0);
}

TEST(DuiString, FormatHasNoLengthLimit) {
    CDuiString str;
    std::string strLong(5000, 'z');
    str.Format("%s|%d|%.2lf", strLong.c_str(), 42, 1.5);
    // The parts are 5000 letters, a bar, "42", another bar and "1.50", 5008 characters together,
    // which a fixed buffer of a few kilobytes would cut off.
    EXPECT_EQ(str.GetLength(), 5000 + 1 + 2 + 1 + 4);
    EXPECT_EQ(std::string(str.GetData()).substr(5000), "|42|1.50");
    // 1572864 bytes divided twice by 1024 are 1.5 megabytes, shown with two decimals as 1.50.
    str.Format("update %d packages in total,now it's downloading No.%d(%.2lfM/%.2lfM)", 3, 2,
               1572864 * (1.0 / 1024) * (1.0 / 1024), 3.0);
    EXPECT_STREQ(str, "update 3 packages in total,now it's downloading No.2(1.50M/3.00M)");
    CDuiString a("ab");
    a += "cd";
    EXPECT_TRUE(a == "abcd");
    // Covers joining with a plain C string on the left as well as on the right side.
    EXPECT_TRUE("x" + a + "y" == CDuiString("xabcdy"));
    EXPECT_FALSE(a.IsEmpty());
    EXPECT_TRUE(CDuiString().IsEmpty());
}
