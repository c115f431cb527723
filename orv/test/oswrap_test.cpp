/*
 * Exercises the operating system wrapper on a real host: logging, files, events, semaphores,
 * threads, the replaceable clock and the string helpers. The log callback is a plain function
 * without a context argument, so the lines reach the running test through a global pointer that
 * SetUp aims at the fixture. The wrapper's callback, debug sink and clock are shared by the whole
 * process, so a test that installs one has to take it out again. File tests work in a temporary
 * directory that lives as long as one test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "OsWrap.h"

namespace {

std::vector<std::string>* g_lines;
void Collect(const char* text) { g_lines->push_back(text); }

class OsWrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines = &lines;
        OsWrap_Init(Collect);
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
        // literal.
        char tmpl[] = "/tmp/oswrapXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        OsWrap_Done();
        OsWrap_SetDebugSink(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    std::vector<std::string> lines;
    std::string dir;
};

TEST_F(OsWrapTest, LogGoesToCallbackAndDebugSinkCutAt1023) {
    // The sink is a plain function pointer, and a lambda converts to one only if it captures
    // nothing. The string therefore has to be static.
    static std::string debug;
    OsWrap_SetDebugSink([](const char* t) { debug = t; });
    std::string long_text(2000, 'x');
    OsWrap_Log("%s", long_text.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(debug.size(), 1023u);
    lines.clear();
    OsWrap_LogSourcePrefix("orv\\Corv_Core", 42);
    OsWrap_Log("Exiting  with failure, error code %d(0x%04X).\n", 87, 87);
    ASSERT_EQ(lines.size(), 2u);  // prefix and message are separate pieces
    EXPECT_NE(lines[0].find("orv\\Corv_Core:42 F()() "), std::string::npos);
    EXPECT_EQ(lines[0].rfind("ERROR(", 0), 0u);
    EXPECT_EQ(lines[1], "Exiting  with failure, error code 87(0x0057).\n");
    OsWrap_Done();
    lines.clear();
    OsWrap_Log("after done");
    EXPECT_TRUE(lines.empty());
}

TEST_F(OsWrapTest, FilesReadShortAndSizes) {
    std::string path = dir + "/f.bin";
    OsWrap_Handle h;
    ASSERT_EQ(OsWrap_OpenFile(&h, path.c_str(), 2, 0, 1), 0u);
    std::vector<uint8_t> data(1000, 0xAB);
    ASSERT_EQ(OsWrap_WriteFile(h, data.data(), 1000), 0u);
    ASSERT_EQ(OsWrap_CloseHandle(h), 0u);

    // Widening byte by byte is correct only for ASCII, which holds for this path.
    ASSERT_EQ(OsWrap_OpenFileForReadW(&h, std::u16string(path.begin(), path.end()).c_str(), 1), 0u);
    uint32_t high = 0, low = 0;
    uint64_t units = 0;
    ASSERT_EQ(OsWrap_GetFileSize(h, 512, &high, &low, &units), 0u);
    EXPECT_EQ(low, 1000u);
    // Whole units are counted, rounded down: 1000 / 512 = 1. A unit size of zero is refused with
    // 87 instead of being divided by.
    EXPECT_EQ(units, 1u);
    EXPECT_EQ(OsWrap_GetFileSize(h, 0, &high, &low, &units), 87u);
    uint8_t buf[2048];
    // Asking for 2048 of 1000 bytes is an error (299), not a short success. From offset 10 exactly
    // 990 bytes are left, so that read succeeds.
    EXPECT_EQ(OsWrap_ReadFile(h, buf, 2048), 299u);
    high = 0;
    ASSERT_EQ(OsWrap_SetFilePointer(h, 10, &high), 0u);
    EXPECT_EQ(OsWrap_ReadFile(h, buf, 990), 0u);
    EXPECT_EQ(buf[0], 0xAB);
    OsWrap_CloseHandle(h);

    EXPECT_EQ(OsWrap_OpenFileForRead(&h, (dir + "/missing").c_str(), 1), 2u);
    EXPECT_EQ(h, OSWRAP_INVALID_HANDLE);
    EXPECT_EQ(OsWrap_OpenFileForRead(&h, dir.c_str(), 1), 5u);  // a directory is not a file
}

// Waits for the event first, so no semaphore count can appear before the test sets it. The return
// value becomes the exit code seen by the join.
uint32_t Worker(void* p) {
    auto* handles = static_cast<OsWrap_Handle*>(p);
    OsWrap_WaitEvent(handles[0]);
    for (int i = 0; i < 3; ++i) OsWrap_SignalSemaphore(handles[1]);
    return 1234;
}

TEST_F(OsWrapTest, EventsSemaphoresAndJoinedThreads) {
    // The worker uses this array through its pointer, so the thread must be joined before the
    // array goes out of scope.
    OsWrap_Handle handles[2];
    ASSERT_EQ(OsWrap_CreateEvent(&handles[0]), 0u);
    ASSERT_EQ(OsWrap_CreateSemaphore(&handles[1]), 0u);
    OsWrap_Handle thread;
    ASSERT_EQ(OsWrap_CreateThread(Worker, handles, &thread), 0u);
    ASSERT_EQ(OsWrap_SetEvent(handles[0]), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(OsWrap_WaitSemaphore(handles[1]), 0u);
    uint32_t code = 0;
    ASSERT_EQ(OsWrap_JoinThread(thread, &code), 0u);
    EXPECT_EQ(code, 1234u);
    // Manual reset: stays set for every waiter until reset.
    EXPECT_EQ(OsWrap_WaitEvent(handles[0]), 0u);
    EXPECT_EQ(OsWrap_WaitEvent(handles[0]), 0u);
    EXPECT_EQ(OsWrap_ResetEvent(handles[0]), 0u);
    EXPECT_EQ(OsWrap_SetEvent(handles[1]), 6u);  // a semaphore is not an event
    OsWrap_CloseHandle(thread);
    OsWrap_CloseHandle(handles[0]);
    OsWrap_DestroySemaphore(handles[1]);
}

TEST_F(OsWrapTest, VirtualClockMakesSleepsInstant) {
    OsWrap_VirtualClock clock;
    OsWrap_SetClock(&clock);
    for (int i = 0; i < 600; ++i) OsWrap_Sleep(1000);
    EXPECT_EQ(OsWrap_NowMs(), 600000u);
    EXPECT_EQ(clock.Sleeps(), 600u);
    // The clock is a local object, so it must be taken out before the test returns.
    OsWrap_SetClock(nullptr);
    EXPECT_NE(OsWrap_GetClock(), &clock);
}

TEST_F(OsWrapTest, StringHelpers) {
    char d[32];
    // Letters of both cases, digits, '.', ';' and '_' are kept; the blank, '-' and the accented
    // letter become '_'.
    OsWrap_WideToDChars(d, u"ab c-D.9;_\u00e9");
    EXPECT_STREQ(d, "ab_c_D.9;__");
    char16_t w[32];
    OsWrap_DCharsToWide(w, "x y");
    EXPECT_EQ(std::u16string(w), u"x_y");
    char16_t be[8];
    EXPECT_EQ(OsWrap_WideToBigEndian(be, u"AB", 4), 2u);
    EXPECT_EQ(be[0], static_cast<char16_t>(0x4100));
    EXPECT_EQ(be[2], 0);
    // Six characters with a limit of 4 put the terminator at index 4, so the destination needs
    // limit + 1 elements.
    EXPECT_EQ(OsWrap_WideToBigEndian(be, u"ABCDEF", 4), 5u);
    EXPECT_EQ(be[4], 0);
    char up[] = "abcZ1";
    EXPECT_STREQ(OsWrap_UpperString(up), "ABCZ1");
    EXPECT_EQ(OsWrap_CompareStrings("a", "b"), -1);
    EXPECT_EQ(OsWrap_CompareStrings("b", "a"), 1);
    EXPECT_EQ(OsWrap_WideLength(u"abc"), 3u);
    char16_t c[4] = {u'z', 0};
    EXPECT_EQ(OsWrap_CopyWide(c, nullptr), c);
    EXPECT_EQ(c[0], u'z');
}

}  // namespace
