// The shared test kit: string services, devices, checked memory, clock, progress and trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>

#include "vexlkit/Kit.h"

namespace {

using vexlkit::FullStrings;

std::u16string Convert8To16(FullStrings& s, const std::string& in, VexlStatus* st, std::uint32_t cap = 64) {
    char16_t out[64] = {};
    std::uint32_t n = 0;
    *st = s.Convert(VEXL_NAME_8BIT, in.data(), static_cast<std::uint32_t>(in.size()), out, cap, &n);
    return std::u16string(out, *st == VEXL_SUCCESS ? n : 0);
}

TEST(FullStrings, ConversionsAreLossless) {
    FullStrings s;
    const std::u16string samples[] = {u"plain", u"\u00E9t\u00E9", u"\u65E5\u672C", u"\U0001F600x", u"a\xD800z",
                                      u"\xDC00", u""};
    for (const auto& w : samples) {
        char narrow[64] = {};
        std::uint32_t n = 0;
        ASSERT_EQ(s.Convert(VEXL_NAME_UTF16, w.data(), static_cast<std::uint32_t>(w.size()), narrow, 64, &n), VEXL_SUCCESS);
        VexlStatus st = 0;
        EXPECT_EQ(Convert8To16(s, std::string(narrow, n), &st), w);
        EXPECT_EQ(st, VEXL_SUCCESS);
        EXPECT_EQ(vexlkit::Utf8To16(vexlkit::Utf16To8(w)), w);
    }
}

TEST(FullStrings, ConversionErrors) {
    FullStrings s;
    VexlStatus st = 0;
    Convert8To16(s, "\xFF", &st);
    EXPECT_EQ(st, VEXL_ERR_BAD_NAME);
    Convert8To16(s, "\xC0\x80", &st);  // overlong
    EXPECT_EQ(st, VEXL_ERR_BAD_NAME);
    Convert8To16(s, "\xE2\x82", &st);  // truncated
    EXPECT_EQ(st, VEXL_ERR_BAD_NAME);
    Convert8To16(s, "abcd", &st, 3);
    EXPECT_EQ(st, VEXL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Convert8To16(s, "abc", &st, 3), u"abc");  // exactly full: no terminator needed
    EXPECT_EQ(st, VEXL_SUCCESS);
    char out[4];
    std::uint32_t n = 0;
    EXPECT_EQ(s.Convert(VEXL_NAME_UTF16, u"\u00E9\u00E9", 2, out, 3, &n), VEXL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.Convert(5, "a", 1, out, 3, &n), VEXL_ERR_BAD_NAME_TYPE);
    // Archive names that are not UTF-8 are code page 437.
    char16_t wide[8] = {};
    ASSERT_EQ(s.ConvertArchiveName(VEXL_NAME_8BIT, "\x82t\x82", 3, wide, 8, &n), VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(wide, n), u"\u00E9t\u00E9");
}

TEST(FullStrings, ComparisonsFoldCase) {
    FullStrings s;
    EXPECT_EQ(s.CompareNoCase(VEXL_NAME_8BIT, "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"), 0);
    EXPECT_EQ(s.CompareNoCase(VEXL_NAME_UTF16, u"stra\u00DFe", u"STRA\u00DFE"), 0);
    EXPECT_NE(s.Compare(VEXL_NAME_8BIT, "abc", "ABC"), 0);
    EXPECT_LT(s.Compare(VEXL_NAME_UTF16, u"abc", u"abd"), 0);
    EXPECT_EQ(s.CompareNNoCase(VEXL_NAME_8BIT, "abcX", "ABCy", 3), 0);
    EXPECT_NE(s.CompareN(VEXL_NAME_8BIT, "abcX", "ABCy", 3), 0);
    EXPECT_EQ(s.UpcaseChar('a'), static_cast<std::uint32_t>('A'));
    EXPECT_EQ(s.UpcaseChar(0x00E9), 0x00C9u);
    EXPECT_EQ(s.UpcaseChar(0x1F600), 0x1F600u);
    EXPECT_EQ(s.Length(VEXL_NAME_UTF16, u"\u00E9t\u00E9"), 3u);
    EXPECT_EQ(s.Length(VEXL_NAME_8BIT, "\xC3\xA9t\xC3\xA9"), 5u);
    EXPECT_EQ(s.Length(7, "x"), 0u);
}

TEST(FullStrings, NameCompareNamesAndDosPatterns) {
    FullStrings s;
    struct Case {
        const char* name;
        const char* pattern;
        std::uint32_t flag;
        bool match;
    };
    const Case cases[] = {
        {"Readme.TXT", "readme.txt", 1, true}, {"readme.txt", "readme.tx", 1, false},
        {"readme.txt", "*", 0, true},          {"readme.txt", "*.*", 0, true},
        {"readme", "*.*", 0, true},            {"readme.txt", "*.TXT", 0, true},
        {"readme.txt", "r?adme.*", 0, true},   {"readme.txt", "r?adme", 0, false},
        {"readme.txt", "*me*", 0, true},       {"a", "??", 0, false},
        {"readme.txt", "*.doc", 0, false},     {"\xC3\xA9t\xC3\xA9", "\xC3\x89*", 0, true},
        {"a*b", "a*b", 1, true},               {"axb", "a*b", 1, false},
    };
    for (const auto& c : cases) {
        VexlStatus st = s.NameCompare(VEXL_NAME_8BIT, c.name, c.pattern, c.flag);
        EXPECT_EQ(st, c.match ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND) << c.name << " ~ " << c.pattern;
    }
    EXPECT_EQ(s.NameCompareN(VEXL_NAME_UTF16, u"aXYZ", u"A", 1, 1), VEXL_SUCCESS);
    EXPECT_EQ(s.NameCompareN(VEXL_NAME_UTF16, u"report.doc", u"*.DOC", 10, 0), VEXL_SUCCESS);
    vexlkit::MinimalStrings m;
    EXPECT_EQ(m.NameCompare(VEXL_NAME_8BIT, "a", "a", 1), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(m.NameCompareN(VEXL_NAME_8BIT, "a", "A", 1, 1), VEXL_ERR_NOT_IMPLEMENTED);
    char16_t out[4];
    std::uint32_t n = 0;
    EXPECT_EQ(m.Convert(VEXL_NAME_8BIT, "a", 1, out, 4, &n), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(m.Compare(VEXL_NAME_8BIT, "a", "a"), 0);
}

TEST(FullStrings, CopiesAndSearches) {
    FullStrings s;
    char buf[16] = {};
    s.Copy(VEXL_NAME_8BIT, buf, "abc");
    s.Concat(VEXL_NAME_8BIT, buf, "def");
    EXPECT_STREQ(buf, "abcdef");
    std::memset(buf, '#', sizeof(buf));
    s.CopyN(VEXL_NAME_8BIT, buf, "xyzzy", 3);
    EXPECT_EQ(std::string(buf, 4), "xyz#");  // no terminator past count
    s.CopyN(VEXL_NAME_8BIT, buf, "ab", 5);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0#", 6));
    char16_t measured[8] = {};
    std::uint32_t mn = 0;
    ASSERT_EQ(s.Convert(VEXL_NAME_8BIT, "\xC3\xA9t\xC3\xA9", VEXL_LENGTH_MEASURE, measured, 8, &mn), VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(measured, mn), u"\u00E9t\u00E9");
    char16_t w[16] = {};
    s.Copy(VEXL_NAME_UTF16, w, u"a.b.c");
    EXPECT_EQ(static_cast<const char16_t*>(s.FindChar(VEXL_NAME_UTF16, w, '.')), w + 1);
    EXPECT_EQ(static_cast<const char16_t*>(s.FindLastChar(VEXL_NAME_UTF16, w, '.')), w + 3);
    EXPECT_EQ(static_cast<const char16_t*>(s.FindSubstring(VEXL_NAME_UTF16, w, u"b.c")), w + 2);
    EXPECT_EQ(s.FindSubstring(VEXL_NAME_UTF16, w, u"zz"), nullptr);
    EXPECT_EQ(s.FindChar(9, w, '.'), nullptr);
}

TEST(MemoryDevice, FaultsAndCounters) {
    vexlkit::MemoryDevice dev(16 * 512);
    std::uint8_t buf[1024] = {1, 2, 3};
    std::uint64_t b = 2;
    ASSERT_EQ(dev.Write(&b, buf, 2), VEXL_SUCCESS);
    EXPECT_EQ(dev.Bytes()[1024], 1);
    EXPECT_EQ(dev.Writes(), 1u);
    EXPECT_EQ(dev.BytesWritten(), 1024u);
    b = 15;
    EXPECT_EQ(dev.Write(&b, buf, 2), VEXL_ERR_INVALID_PARAMETER);  // past the end
    dev.AddBadSectors(5, 2);
    b = 4;
    EXPECT_EQ(dev.Read(&b, buf, 2), VEXL_ERR_READ_FAILED);
    EXPECT_NE(dev.Verify(&b, 2), 0u);
    b = 7;
    EXPECT_EQ(dev.Verify(&b, 2), 0u);
    dev.SetBlockSize(4096);  // blocks of the current size
    EXPECT_EQ(dev.GetSizeInBlocks(), 2u);
    b = 0;
    EXPECT_NE(dev.Verify(&b, 1), 0u);
    dev.SetBlockSize(512);
    dev.FailWritesAfter(1, VEXL_ERR_NO_SPACE);
    b = 0;
    EXPECT_EQ(dev.Write(&b, buf, 1), VEXL_SUCCESS);
    EXPECT_EQ(dev.Write(&b, buf, 1), VEXL_ERR_NO_SPACE);
    EXPECT_EQ(dev.RefusedWrites(), 2u);
    dev.DisarmFailures();
    dev.SetReadOnly(true);
    EXPECT_TRUE(dev.IsReadOnly());
    EXPECT_EQ(dev.Write(&b, buf, 1), VEXL_ERR_READ_ONLY);
    vexlkit::MemoryDevice empty(0);
    EXPECT_EQ(empty.GetSizeInBlocks(), 0u);
    EXPECT_EQ(empty.Read(&b, buf, 1), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(empty.Read(&b, buf, 0), VEXL_SUCCESS);
}

TEST(FileDevice, ByteWindowAndSectorSize) {
    char path[] = "/tmp/vexlkit-file-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content(8192, '.');
    for (int i = 0; i < 8; ++i) content[static_cast<std::size_t>(i) * 1024] = static_cast<char>('A' + i);
    ASSERT_EQ(write(fd, content.data(), content.size()), 8192);
    close(fd);

    vexlkit::FileDevice dev;
    ASSERT_EQ(dev.Open(path, false, 1024, 4096, 1024), VEXL_SUCCESS);
    EXPECT_EQ(dev.GetSectorSize(), 1024u);
    EXPECT_EQ(dev.GetSizeInBlocks(), 4u);
    char buf[1024];
    std::uint64_t b = 1;
    ASSERT_EQ(dev.Read(&b, buf, 1), VEXL_SUCCESS);
    EXPECT_EQ(buf[0], 'C');  // byte 1024 + 1024 of the file
    b = 4;
    EXPECT_EQ(dev.Read(&b, buf, 1), VEXL_ERR_INVALID_PARAMETER);  // outside the window
    std::memset(buf, 'w', sizeof(buf));
    b = 0;
    ASSERT_EQ(dev.Write(&b, buf, 1), VEXL_SUCCESS);
    EXPECT_EQ(dev.Verify(&b, 4), 0u);
    EXPECT_EQ(dev.Flush(), VEXL_SUCCESS);
    dev.Close();
    std::ifstream f(path, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after.substr(0, 1024), content.substr(0, 1024));  // before the window: untouched
    EXPECT_EQ(after.substr(1024, 1024), std::string(1024, 'w'));
    EXPECT_EQ(after.substr(2048), content.substr(2048));

    ASSERT_EQ(dev.Open(path, true), VEXL_SUCCESS);
    EXPECT_TRUE(dev.IsReadOnly());
    EXPECT_EQ(dev.Write(&b, buf, 1), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(dev.GetSizeInBlocks(), 16u);
    EXPECT_EQ(dev.Open(path, true, 8193), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(dev.Open(path, true, 4096, 4097), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(dev.Open("/dev/zero", true), VEXL_ERR_BAD_DEVICE);
    EXPECT_EQ(dev.Open("/nonexistent/x.img", true), VEXL_ERR_NOT_FOUND);
    unlink(path);
}

TEST(CheckedMemory, FailsOnRequestAndCatchesBadFrees) {
    vexlkit::CheckedMemory mem;
    void* a = mem.Alloc(10);
    mem.FailNth(2);
    void* b = mem.Alloc(10);
    EXPECT_EQ(mem.Alloc(10), nullptr);
    void* c = mem.Alloc(10);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(mem.LiveBlocks(), 3u);
    EXPECT_FALSE(mem.AllFreed());
    mem.Free(a);
    mem.Free(a);  // twice
    int local = 0;
    mem.Free(&local);  // never handed out
    EXPECT_EQ(mem.BadFrees(), 2u);
    mem.Free(b);
    mem.Free(c);
    EXPECT_EQ(mem.LiveBlocks(), 0u);
    EXPECT_FALSE(mem.AllFreed());  // the bad frees count
    mem.FailFrom(1);
    EXPECT_EQ(mem.Alloc(1), nullptr);
    EXPECT_EQ(mem.Alloc(1), nullptr);
    EXPECT_EQ(mem.FailedAllocations(), 3u);
}

TEST(Services, SystemClockBiasIsThatOfTheMoment) {
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no zone data";
    const char* old = std::getenv("TZ");
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    vexlkit::SystemClock clock;
    // One hour east of UTC in winter, two in summer: not "always -120 because the zone has summer time".
    EXPECT_EQ(clock.TimeZoneBiasAt(vexlkit::FixedClock::FromUnix(1705312800)), -60);   // 2024-01-15
    EXPECT_EQ(clock.TimeZoneBiasAt(vexlkit::FixedClock::FromUnix(1721044800)), -120);  // 2024-07-15
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Services, ClockProgressAndTrace) {
    vexlkit::FixedClock clock(vexlkit::FixedClock::FromUnix(0), -60);
    clock.AddBiasChange(vexlkit::FixedClock::FromUnix(1000), -120);
    EXPECT_EQ(clock.Now(), 116444736000000000ull);
    EXPECT_EQ(clock.TimeZoneBias(), -60);
    EXPECT_EQ(clock.TimeZoneBiasAt(vexlkit::FixedClock::FromUnix(999)), -60);
    EXPECT_EQ(clock.TimeZoneBiasAt(vexlkit::FixedClock::FromUnix(1000)), -120);

    vexlkit::RecordingProgress p;
    p.Begin(nullptr);
    p.Begin("Phase %d", 2);
    p.Message(0, "Formatting %s...", "Volume");
    std::uint64_t total = 200;
    std::uint64_t step = 50;
    p.SetTotal(&total);
    p.Advance(&step);
    EXPECT_EQ(p.Percent(), 25u);
    EXPECT_EQ(p.Ask(4, "Sure?"), 0);
    p.SetAnswer(6);
    EXPECT_EQ(p.Ask(4, "Sure?"), 6);
    p.CancelAfter(1);
    EXPECT_FALSE(p.IsCancelled(0));
    EXPECT_TRUE(p.IsCancelled(0));
    EXPECT_EQ(p.Events()[0], "Begin");
    EXPECT_EQ(p.Events()[1], "Begin:Phase 2");
    EXPECT_EQ(p.Messages(0), (std::vector<std::string>{"Formatting Volume..."}));

    {
        vexlkit::TraceRecorder trace;
        TraceError(VEXL_ERR_CORRUPT, "fatfs\\fat,v 1.0", 42);
        ASSERT_EQ(trace.Entries().size(), 1u);
        EXPECT_EQ(trace.Entries()[0].module, "fatfs\\fat,v 1.0");
        EXPECT_EQ(trace.Entries()[0].line, 42u);
        EXPECT_TRUE(trace.Saw(VEXL_ERR_CORRUPT));
    }
    TraceError(VEXL_ERR_CORRUPT, "after", 1);  // no hook: nothing happens
}

}  // namespace
