/*
 * Checks the logger by driving its global functions and reading back two outputs: the text files
 * in a scratch directory and the binary records in a queue. The logger's settings are shared by
 * the whole process, so the fixture sets them before each test and detaches its queue afterwards.
 * Tests that check timestamps set a manual clock first, because it decides both the time on each
 * line and the date in the file name. Several tests then compare file and queue for the same
 * calls, as the two differ in head, length limit and which calls reach them.
 */
#include "npc/runtime/NPC_LOG_Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/support/TestPaths.h"

namespace {

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Local wall time of the given local date and time, as epoch seconds.
int64_t LocalEpoch(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  // struct tm counts years from 1900 and months from 0, so 2026-03-04 is stored as tm_year 126,
  // tm_mon 2, tm_mday 4.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A negative value lets mktime work out from the time zone whether daylight saving applies.
  t.tm_isdst = -1;
  return int64_t(mktime(&t));
}

// Gives each test its own directory and record queue, with file output on, the Chinese head, and
// ShowInfo kept out of the file. Tests change single settings from this base.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any LocalEpoch call: mktime reads TZ, and the expected times and file dates
    // hold only if both directions of the conversion use one zone.
    setenv("TZ", "UTC", 1);
    tzset();
    dir = npc::test::MakeScratchDir("log-" + std::string(
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    NPC_F_LOG_SR_SetIfShowLog(0);
    NPC_F_LOG_SR_SetIfWriteLogToFile(1);
    NPC_F_LOG_SR_SetIfShowEnglishLogHead(0);
    NPC_F_LOG_SR_SetIfShowInfoWriteFile(0);
    NPC_F_LOG_SR_SetLogFileName(nullptr);
    NPC_F_LOG_SR_SetLogDir(dir.c_str());
    ASSERT_EQ(NPC_F_TOOLS_QUEUE_InitQueue(&queue, 10000), 1);
    NPC_F_LOG_SR_SetRecvLogQueue(queue);
    npc::Clock::UseManual();
  }
  void TearDown() override {
    // Detach before freeing, or a later log call would still push into the freed queue.
    NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
    NPC_F_TOOLS_QUEUE_FreeQueue(&queue);
    NPC_F_LOG_SR_SetIfWriteLogToFile(0);
    npc::Clock::UseReal();
  }
  // Empties the queue and returns the records in the order they were taken. A second call in one
  // test would return only what was logged in between.
  std::vector<std::vector<uint8_t>> Records() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(1024);
    for (;;) {
      // len carries the buffer size in and the record size out, so it is set again on each pass;
      // otherwise the second call would offer only the size of the first record.
      NPC_INT len = NPC_INT(buf.size());
      if (!NPC_F_TOOLS_QUEUE_GetData(queue, buf.data(), &len, 0)) break;
      out.emplace_back(buf.begin(), buf.begin() + len);
    }
    return out;
  }
  std::string dir;
  NPC_HANDLE queue = nullptr;
};

TEST_F(LogTest, LineFormatWithBothHeadKinds) {
  npc::Clock::SetWallTime(LocalEpoch(2026, 3, 4, 12, 0, 0));
  NPC_F_LOG_SR_WriteLog("NPC_F_X fail.", 2);
  NPC_F_LOG_SR_SetIfShowEnglishLogHead(1);
  NPC_F_LOG_SR_WriteLog("NPC_F_Y fail.", 2);
  // Without this switch ShowInfo still makes a record but adds no line to the file, as
  // SixteenThreadsAcrossMidnight relies on.
  NPC_F_LOG_SR_SetIfShowInfoWriteFile(1);
  NPC_F_LOG_SR_ShowInfo("started");  // written with the failure head
  auto lines = ReadLines(dir + "/Log20260304.txt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "12:00:00    [日志]  NPC_F_X fail.");
  EXPECT_EQ(lines[1], "12:00:00    [Log]  NPC_F_Y fail.");
  EXPECT_EQ(lines[2], "12:00:00    [Log]  started");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(npc::RdLe32(recs[2].data() + 20), 3u);  // ShowInfo's level
}

TEST_F(LogTest, RecordLayoutAndTheCutAt489) {
  npc::Clock::SetWallTime(LocalEpoch(2026, 3, 4, 8, 9, 10));
  // The markers sit on the edges of the kept part: index 0 is the first character and index 488
  // the last of the 489 that survive.
  std::string msg(600, 'm');
  msg[0] = 'A';
  msg[488] = 'Z';
  NPC_F_LOG_SR_WriteLog(msg.c_str(), 2);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  // 24 bytes of header and 512 of text: the time in bytes 0 to 18, a zero at 19, the level as
  // little-endian 32 bits at 20, the text from 24.
  ASSERT_EQ(r.size(), 536u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), "2026-03-04 08:09:10");
  for (int i = 19; i < 20; ++i) EXPECT_EQ(r[size_t(i)], 0);
  EXPECT_EQ(npc::RdLe32(r.data() + 20), 2u);
  std::string text(reinterpret_cast<const char*>(r.data() + 24));
  // 19 characters of time, 2 spaces and 489 of message make 510, so two zero bytes end the
  // 512-byte text field.
  EXPECT_EQ(text, "2026-03-04 08:09:10  " + msg.substr(0, 489));
  for (size_t i = 24 + text.size(); i < 536; ++i) ASSERT_EQ(r[i], 0) << i;
  // The file line keeps the whole message.
  auto lines = ReadLines(dir + "/Log20260304.txt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "08:09:10    [日志]  " + msg);
}

// Rounds 0 and 1 each run wholly on one side of midnight, so a line in the wrong file or with the
// wrong stamp shows up by its round number.
TEST_F(LogTest, SixteenThreadsAcrossMidnight) {
  npc::Clock::SetWallTime(LocalEpoch(2026, 12, 31, 23, 59, 59));
  constexpr int kThreads = 16, kEach = 40;
  auto burst = [](int round) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t, round] {
        for (int i = 0; i < kEach; ++i) {
          // Round, thread and index make each message unique, and the varying tail gives lines of
          // different lengths. The longest is about 265 characters, below the cut at 489, so the
          // records stay unique too.
          std::string m = "r" + std::to_string(round) + " t" + std::to_string(t) + " i" +
                          std::to_string(i) + " " + std::string(size_t(20 + t * 13 + i), 'x');
          // Odd indexes are failures, 20 of 40 per thread, which gives 16 * 20 = 320 file lines
          // per round.
          if (i % 2)
            NPC_F_LOG_SR_WriteLog(m.c_str(), 2);
          else
            NPC_F_LOG_SR_ShowInfo(m.c_str());
        }
      });
    for (auto& th : ts) th.join();
  };
  // burst joins its threads before returning, so no round 0 call can still be running when the
  // clock moves.
  burst(0);
  npc::Clock::Advance(2000);  // 00:00:01 of the new year
  burst(1);

  auto before = ReadLines(dir + "/Log20261231.txt");
  auto after = ReadLines(dir + "/Log20270101.txt");
  // Only failure lines go to the file; no line is torn or mixed.
  ASSERT_EQ(before.size(), size_t(kThreads * kEach / 2));
  ASSERT_EQ(after.size(), size_t(kThreads * kEach / 2));
  for (auto& l : before) {
    EXPECT_EQ(l.rfind("23:59:59    [日志]  r0 t", 0), 0u) << l;
  }
  for (auto& l : after) {
    EXPECT_EQ(l.rfind("00:00:01    [日志]  r1 t", 0), 0u) << l;
  }
  auto recs = Records();
  // 2 * 16 * 40 = 1280 records, well within the 10000 the fixture asks for when it creates the
  // queue.
  ASSERT_EQ(recs.size(), size_t(2 * kThreads * kEach));
  std::set<std::string> texts;
  for (auto& r : recs) {
    ASSERT_EQ(r.size(), 536u);
    int level = int(npc::RdLe32(r.data() + 20));
    std::string text(reinterpret_cast<const char*>(r.data() + 24));
    std::string time(reinterpret_cast<const char*>(r.data()));
    EXPECT_TRUE(time == "2026-12-31 23:59:59" || time == "2027-01-01 00:00:01") << time;
    // The time is in the record twice, as a field and at the head of the text; both must come from
    // one clock reading, even near midnight.
    EXPECT_EQ(text.rfind(time + "  r", 0), 0u);
    EXPECT_TRUE(level == 2 || level == 3);
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), recs.size());  // every call made exactly one record
}

TEST_F(LogTest, DailyFileIsEmptiedAfterItsLineLimit) {
  npc::Clock::SetWallTime(LocalEpoch(2026, 5, 5, 10, 0, 0));
  NPC_F_LOG_SR_WriteLog("first", 2);
  {
    // Moves the counter close to the limit instead of writing that many lines. The counter is
    // shared state, so it is changed under the logger's mutex, and the block releases the lock
    // before the next log call.
    std::lock_guard<std::mutex> lk(NPC_F_LOG_SR_Data().mutex);
    NPC_F_LOG_SR_Data().lineCount = NPC_D_LOG_DAILY_MAX_LINES - 1;
  }
  NPC_F_LOG_SR_WriteLog("the 500000th", 2);
  // The line that reaches the limit is still kept; the file is emptied only by the write after it.
  EXPECT_EQ(ReadLines(dir + "/Log20260505.txt").size(), 2u);
  NPC_F_LOG_SR_WriteLog("after the limit", 2);
  auto lines = ReadLines(dir + "/Log20260505.txt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "10:00:00    [日志]  after the limit");
}

TEST_F(LogTest, SingleFileModeKeepsLinesWithoutALimit) {
  std::string file = dir + "/one.log";
  NPC_F_LOG_SR_SetLogFileName(file.c_str());
  // Zero means no size limit.
  NPC_F_LOG_SR_SetMaxLogFileSize(0);
  for (int i = 0; i < 5; ++i) NPC_F_LOG_SR_WriteLog("kept", 2);
  EXPECT_EQ(ReadLines(file).size(), 5u);
  NPC_F_LOG_SR_SetMaxLogFileSize(1);  // 1 KB
  std::string big(600, 'b');
  // Five short lines of about 27 bytes and one of about 623 come to some 760 bytes, below 1024.
  // The second long line takes the file to about 1380.
  NPC_F_LOG_SR_WriteLog(big.c_str(), 2);  // file now above 1 KB? not yet
  NPC_F_LOG_SR_WriteLog(big.c_str(), 2);
  NPC_F_LOG_SR_WriteLog("fresh", 2);  // size reached the limit: emptied first
  auto lines = ReadLines(file);
  ASSERT_FALSE(lines.empty());
  // Without emptying there would be 5 + 2 + 1 = 8 lines.
  EXPECT_LT(lines.size(), 8u);
  EXPECT_NE(lines.back().find("fresh"), std::string::npos);
  NPC_F_LOG_SR_SetLogFileName(nullptr);
}

TEST_F(LogTest, AllOutputsOffChangesNothing) {
  NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_WriteLog("nowhere", 2);
  NPC_F_LOG_SR_ShowInfo("nowhere");
  EXPECT_TRUE(ReadLines(dir + "/Log19700101.txt").empty());
  // The fixture's queue is detached but still allocated, so its count can be read.
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(queue), 0);
}

TEST_F(LogTest, RecordQueueCanBeFreedOnceReplaced) {
  // Loggers run while the application swaps its record queue and frees the
  // old one; no record may land in a freed queue (ASan and TSan check).
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i)
    loggers.emplace_back([&] {
      while (!stop) NPC_F_LOG_SR_WriteLog("busy", 2);
    });
  for (int k = 0; k < 200; ++k) {
    NPC_HANDLE q = nullptr;
    ASSERT_EQ(NPC_F_TOOLS_QUEUE_InitQueue(&q, 50), 1);
    NPC_F_LOG_SR_SetRecvLogQueue(q);
    std::this_thread::yield();
    // Once this returns, no logger may still be using q, since it is freed on the next line while
    // the loggers keep running.
    NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
    NPC_F_TOOLS_QUEUE_FreeQueue(&q);
  }
  stop = true;
  for (auto& t : loggers) t.join();
}

TEST_F(LogTest, FormatHelpers) {
  EXPECT_EQ(npc::Format("%s=%d", "port", 8300), "port=8300");
  std::string longer(1000, 'q');
  // Longer than a small fixed buffer would hold: 1000 characters and the exclamation mark must all
  // come back.
  EXPECT_EQ(npc::Format("%s!", longer.c_str()).size(), 1001u);
  npc::Clock::SetWallTime(LocalEpoch(2026, 1, 2, 3, 4, 5));
  npc::LogF(2, "NPC_F_%s fail, [%d].", "Z", -5);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(recs[0].data() + 24),
               "2026-01-02 03:04:05  NPC_F_Z fail, [-5].");
}

}  // namespace
