// What a broken download keeps, and how the answer to a resume is judged.
#include "install/PartialDownload.h"

#include <gtest/gtest.h>

#include "install/PackageBase.h"
#include "install/WorkNames.h"
#include "tests/TestUtil.h"

TEST(RangeAnswer, OnlyTheRestOfTheSameFileIsAppended) {
    DownloadResume resume;
    resume.nOffset = 600;
    resume.nTotal = 1000;
    resume.strValidator = "\"v1\"";
    struct Case {
        const char* what;
        long status;
        const char* range;
        const DownloadResume* resume;
        RangeAnswer answer;
    } cases[] = {
        {"the rest", 206, "bytes 600-999/1000", &resume, RangeAnswer::kAppend},
        {"the rest, odd spacing", 206, "bytes  600-999/1000", &resume, RangeAnswer::kAppend},
        {"the whole file (ignored Range, or If-Range saw a change)", 200, "", &resume, RangeAnswer::kWhole},
        {"another offset", 206, "bytes 500-999/1000", &resume, RangeAnswer::kRefused},
        {"another total", 206, "bytes 600-1199/1200", &resume, RangeAnswer::kRefused},
        {"only part of the rest", 206, "bytes 600-799/1000", &resume, RangeAnswer::kRefused},
        {"an unknown total", 206, "bytes 600-999/*", &resume, RangeAnswer::kRefused},
        {"no Content-Range", 206, "", &resume, RangeAnswer::kRefused},
        {"a range nobody asked for", 206, "bytes 0-99/1000", nullptr, RangeAnswer::kRefused},
        {"not satisfiable", 416, "bytes */1000", &resume, RangeAnswer::kRefused},
        {"an error page while resuming", 503, "", &resume, RangeAnswer::kIgnore},
        {"an error page otherwise", 404, "", nullptr, RangeAnswer::kWhole},
    };
    for (const Case& c : cases) EXPECT_EQ(JudgeRangeAnswer(c.status, c.range, c.resume), c.answer) << c.what;
}

TEST(PartialDownload, ResumesOnlyWithAValidatorAndALengthBeyondThePartial) {
    CTempDir dir;
    const std::string part = PartialPathFor(dir.Path(), "core", "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(part, dir / "core_0123456789abcdef0123456789abcdef.part");
    WriteFileBytes(part, std::string(600, 'x'));
    struct Case {
        const char* what;
        DownloadHeaders headers;
        bool resumes;
        const char* validator;
    };
    DownloadHeaders strong, dateOnly, weak, noLength, shorter;
    strong.strEtag = "\"v1\"";
    strong.strLastModified = "Wed, 16 Dec 2026 10:00:00 GMT";
    strong.nTotal = 1000;
    dateOnly.strLastModified = "Wed, 16 Dec 2026 10:00:00 GMT";
    dateOnly.nTotal = 1000;
    weak = dateOnly;
    weak.strEtag = "W/\"v1\"";
    noLength.strEtag = "\"v1\"";
    shorter = strong;
    shorter.nTotal = 600;  // the partial is already whole: nothing to ask
    const Case cases[] = {
        {"ETag and length", strong, true, "\"v1\""},
        {"a date only", dateOnly, true, "Wed, 16 Dec 2026 10:00:00 GMT"},
        {"a weak ETag: the date", weak, true, "Wed, 16 Dec 2026 10:00:00 GMT"},
        {"no length", noLength, false, ""},
        {"nothing left to fetch", shorter, false, ""},
    };
    for (const Case& c : cases) {
        WritePartialInfo(part, c.headers);
        DownloadResume resume;
        EXPECT_EQ(LoadResume(part, resume), c.resumes) << c.what;
        if (c.resumes) {
            EXPECT_EQ(resume.nOffset, 600u) << c.what;
            EXPECT_EQ(resume.nTotal, 1000u) << c.what;
            EXPECT_EQ(resume.strValidator, c.validator) << c.what;
        }
    }
    DeletePartial(part);
    DownloadResume resume;
    EXPECT_FALSE(LoadResume(part, resume));
    EXPECT_FALSE(FileExists(part + ".info"));
}

TEST(PartialDownload, NamesStayInTheFolderAndStalePartialsGo) {
    CTempDir dir;
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    // A name from the service never reaches outside the folder.
    const std::string hostile = PartialPathFor(dir.Path(), "..\\..\\evil:x", md5);
    EXPECT_EQ(hostile.find("..\\"), std::string::npos) << hostile;
    EXPECT_EQ(hostile.rfind('\\'), dir.Path().size()) << hostile;
    EXPECT_EQ(hostile.find(':', 3), std::string::npos) << hostile;

    const std::string kept = PartialPathFor(dir.Path(), "core", md5);
    const std::string gone = PartialPathFor(dir.Path(), "skin", md5);
    for (const std::string& p : {kept, gone}) {
        WriteFileBytes(p, "part");
        WriteFileBytes(p + ".info", "length\t10\n");
    }
    WriteFileBytes(dir / "autoupdate.log", "log");
    RemoveStalePartials(dir.Path(), {kept});
    EXPECT_TRUE(FileExists(kept));
    EXPECT_TRUE(FileExists(kept + ".info"));
    EXPECT_FALSE(FileExists(gone));
    EXPECT_FALSE(FileExists(gone + ".info"));
    EXPECT_TRUE(FileExists(dir / "autoupdate.log"));
}

// The files the updater makes in its work folder from the service's names
// (partials, kept copies) follow one rule: no name opens a device (a read
// of "base\com1.zip" waits for the serial port for ever) or leaves the
// folder. A name that fails gets no file of its own.
TEST(WorkNames, NoNameOfTheServiceBecomesADevice) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string file;
        bool ok;
    } cases[] = {
        {"core_" + md5 + ".part", true}, {"lpt9_" + md5 + ".part", true}, {"my.pkg_" + md5 + ".part", true},
        {"core-2.dll.zip", true},        {"console.zip", true},           {"com10.zip", true},
        {"lpt.zip", true},               {"conin.zip", true},             {std::string(kMaxWorkFileName, 'a'), true},
        // The device rule reads the text before the first dot, in any case.
        {"com1.zip", false}, {"COM1.zip", false}, {"CON.part", false}, {"con", false}, {"Nul.x.zip", false},
        {"lpt9.core_" + md5 + ".part", false}, {"aux.tar.zip", false}, {"prn.", false}, {"com0.zip", false},
        // Nothing else of the service's text reaches the file system.
        {"", false}, {".zip", false}, {"..", false}, {".hidden.zip", false}, {"a\\b.zip", false},
        {"a/b.zip", false}, {"c:x.zip", false}, {"core name.zip", false}, {"CLIENT~1.zip", false},
        {"conin$.zip", false}, {std::string(kMaxWorkFileName + 1, 'a'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsWorkFileName(c.file), c.ok) << c.file;

    // The device table itself, as archive items are judged by it too: blanks
    // before the dot, superscript digits.
    struct Device {
        const wchar_t* name;
        bool device;
    } devices[] = {
        {L"CON", true},       {L"con .txt", true},     {L"nul ", true},     {L"COM\u00B9", true},
        {L"lpt\u00B3.txt", true}, {L"conout$.log", true}, {L"com10", false},   {L"console", false},
        {L" con", false},     {L"lpt\u00B9x", false},
    };
    for (const Device& d : devices) EXPECT_EQ(IsDeviceName(d.name), d.device) << static_cast<int>(d.name[0]);
}

TEST(WorkNames, ADeviceNamedPackageGetsNoKeptCopyAndNoResume) {
    CTempDir dir;
    const std::string work = dir.Path();
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    for (const char* name : {"com1", "COM1", "con", "lpt9.core", "aux.x"}) {
        EXPECT_EQ(BasePathFor(work, name), "") << name;
        WriteFileBytes(dir / "pkg.part", "package");
        EXPECT_FALSE(KeepAsBase(dir / "pkg.part", work, name)) << name;
        EXPECT_FALSE(FileExists(dir / "base")) << name << ": nothing made for it";
    }
    EXPECT_EQ(BasePathFor(work, "Core"), dir / "base\\core.zip");

    // Its download has no partial of its own: nothing of it is resumed.
    const std::string part = PartialPathFor(work, "lpt9.core", md5);
    EXPECT_EQ(part.rfind('\\'), work.size()) << part;
    EXPECT_EQ(part.find("lpt9"), std::string::npos) << part;
    EXPECT_FALSE(IsResumablePartial(part));
    WriteFileBytes(part, std::string(600, 'x'));
    DownloadHeaders headers;
    headers.strEtag = "\"v1\"";
    headers.nTotal = 1000;
    WritePartialInfo(part, headers);
    EXPECT_FALSE(FileExists(part + ".info"));
    DownloadResume resume;
    EXPECT_FALSE(LoadResume(part, resume));
    // A plain name keeps its resumable partial.
    EXPECT_EQ(PartialPathFor(work, "lpt9", md5), dir / ("lpt9_" + md5 + ".part"));
    EXPECT_TRUE(IsResumablePartial(PartialPathFor(work, "lpt9", md5)));
    // The unnamed file goes like any partial the answer no longer names.
    RemoveStalePartials(work, {});
    EXPECT_FALSE(FileExists(part));
}
