// What a broken download keeps, and how the answer to a resume is judged.
#include "install/PartialDownload.h"

#include <gtest/gtest.h>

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
