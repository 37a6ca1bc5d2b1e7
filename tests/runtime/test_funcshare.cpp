/*
 * Tests the runtime's general helpers: time conversion, checksum, MAC and IP texts, string
 * scanning and editing, bit reading and the last error kept for each thread. The time tests share
 * a fixture that sets the process to Berlin time, and two of them compare whole lists of results
 * with python3 run in the same zone. The scanning and bit-reading tests pass a cursor from call to
 * call, so their checks depend on the order of the calls. The last test holds its threads alive
 * with a condition variable while one more thread tries to store an error.
 */
#include "npc/runtime/NPC_SYS_FuncShare.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_ERROR_LastError.h"

namespace {

// The script is placed between single quotes for the shell, so it must not contain one itself; the
// callers use double quotes. Only standard output is collected. If the pipe cannot be opened or
// python3 does not start, the result is empty, which the callers assert against.
std::string RunPython(const std::string& script) {
  std::string cmd = "TZ=Europe/Berlin python3 -c '" + script + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Closing the pipe also waits for the child process to end.
  if (p) pclose(p);
  return out;
}

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    // localtime_r is not required to look at TZ again, so the new zone is loaded explicitly.
    // Neither setting is undone, and both stay in force for later tests in this process.
    tzset();
  }
};

// Around both daylight-saving changes of 2014 and at ordinary times.
const std::vector<long long> kStamps = {1396141199, 1396141200, 1396141201, 1414285199,
                                        1414288799, 1414288800, 1420066799, 1420066800,
                                        0,          86399,      2147483647, 1234567890};

TEST_F(TimeTest, TimetToTextMatchesPython) {
  std::string py = "import time\nfor t in [";
  for (auto t : kStamps) py += std::to_string(t) + ",";
  py += "]: print(time.strftime(\"%Y-%m-%d %H:%M:%S\", time.localtime(t)))";
  std::string expected = RunPython(py);
  ASSERT_FALSE(expected.empty()) << "python3 missing";
  std::string ours;
  // 1396141199 is 01:59:59 and the next second 03:00:00, as the clock skips an hour. In autumn
  // 1414285199 and 1414288799 both give 02:59:59, once in summer and once in winter time.
  // 1420066800 is the first second of 2015 in Berlin.
  for (auto t : kStamps) {
    char text[32];
    NPC_F_SYS_Time_To_Str(time_t(t), text);
    ours += std::string(text) + "\n";
    _NPC_S_TD_DATE_TIME r;
    // The record is filled with FF bytes so that the zero expected in iMinSecond proves the field
    // was written.
    std::memset(&r, 0xFF, sizeof r);
    NPC_F_SYS_Timet_To_TdTime(time_t(t), &r);
    EXPECT_EQ(r.iMinSecond, 0);
    char text2[32];
    // A second route, from time to record to text, has to agree with the direct conversion.
    NPC_F_SYS_TdTime_To_TimeStr(&r, text2);
    EXPECT_STREQ(text, text2);
  }
  EXPECT_EQ(ours, expected);
}

TEST_F(TimeTest, TextToTimetMatchesPython) {
  // The hour skipped in March and the one repeated in October are left out, since such local times
  // have no single answer. 04:14:07 on 19 January 2038 is 2147483647, the largest signed 32-bit
  // value.
  const std::vector<std::string> texts = {"2014-03-30 01:59:59", "2014-03-30 03:00:00",
                                          "2014-10-26 01:30:00", "2014-07-01 12:00:00",
                                          "2014-12-31 23:59:59", "2038-01-19 04:14:07",
                                          "1999-02-28 00:00:00"};
  std::string py = "import time\nfor s in [";
  for (auto& s : texts) py += "\"" + s + "\",";
  py += "]: print(int(time.mktime(time.strptime(s, \"%Y-%m-%d %H:%M:%S\"))))";
  std::string expected = RunPython(py);
  ASSERT_FALSE(expected.empty());
  std::string ours;
  for (auto& s : texts) ours += std::to_string((long long)NPC_F_SYS_Str_To_Time(s.c_str())) + "\n";
  EXPECT_EQ(ours, expected);
}

TEST_F(TimeTest, The2038CutOffHoldsOnA64BitTime) {
  // -1 reports a refused text. In Berlin 11:14:07 is 10:14:07 UTC, seven hours after the 32-bit
  // maximum, so the last accepted text already needs a wider time_t and the limit in this zone is
  // not 2147483647.
  EXPECT_EQ(NPC_F_SYS_Str_To_Time("2038-01-19 11:14:08"), time_t(-1));
  EXPECT_EQ(NPC_F_SYS_Str_To_Time("2040-05-01 00:00:00"), time_t(-1));
  EXPECT_NE(NPC_F_SYS_Str_To_Time("2038-01-19 11:14:07"), time_t(-1));
}

TEST_F(TimeTest, RecordPlusOneSecondCrossesTheYear) {
  _NPC_S_TD_DATE_TIME r = {2014, 12, 31, 23, 59, 59, 7};
  // A time_t counts whole seconds, so the 7 in the record's last field is lost and comes back as
  // 0.
  time_t t = NPC_F_SYS_TdTime_To_Timet(&r) + 1;
  _NPC_S_TD_DATE_TIME n;
  NPC_F_SYS_Timet_To_TdTime(t, &n);
  EXPECT_EQ(n.usYear, 2015);
  EXPECT_EQ(n.usMonth, 1);
  EXPECT_EQ(n.ucDay, 1);
  EXPECT_EQ(n.ucHour, 0);
  EXPECT_EQ(n.ucMinute, 0);
  EXPECT_EQ(n.ucSecond, 0);
  EXPECT_EQ(n.iMinSecond, 0);
}

TEST_F(TimeTest, DurationIsSymmetric) {
  _NPC_S_TD_DATE_TIME a = {2014, 3, 7, 8, 5, 9, 0}, b = {2014, 3, 8, 8, 5, 10, 0};
  // One day and one second, 86400 + 1. The order of the arguments does not matter, as the result
  // is the absolute difference.
  EXPECT_EQ(NPC_F_SYS_ComputeTdTimeLen(&a, &b), 86401);
  EXPECT_EQ(NPC_F_SYS_ComputeTdTimeLen(&b, &a), 86401);
}

TEST_F(TimeTest, TextRecordAndTimeOfDayForms) {
  // Starting from 99 shows that the text conversion clears iMinSecond.
  _NPC_S_TD_DATE_TIME r = {1, 2, 3, 4, 5, 6, 99};
  NPC_F_SYS_StrTime_To_TdTime("2014-03-07 08:05:09", &r);
  char text[32];
  NPC_F_SYS_TdTime_To_TimeStr(&r, text);
  EXPECT_STREQ(text, "2014-03-07 08:05:09");
  EXPECT_EQ(r.iMinSecond, 0);
  // Missing fields stay as the caller had them.
  _NPC_S_TD_DATE_TIME p = {1, 2, 3, 4, 5, 6, 0};
  NPC_F_SYS_StrTime_To_TdTime("2020-11", &p);
  EXPECT_EQ(p.usYear, 2020);
  EXPECT_EQ(p.usMonth, 11);
  EXPECT_EQ(p.ucDay, 3);

  _NPC_S_TD_TIME tod = {9, 9, 9};
  // This overload fills a time of day and does not return a time_t. Leading blanks and tabs are
  // skipped and one-digit fields accepted; the output is padded to two digits.
  NPC_F_SYS_Str_To_Time("  \t7:8:9", &tod);
  NPC_F_SYS_Time_To_Str(&tod, text);
  EXPECT_STREQ(text, "07:08:09");
  _NPC_S_TD_TIME tod2 = {1, 2, 3};
  // Fields are stored as they are read, so the 12 is kept while minute and second hold their
  // earlier values.
  NPC_F_SYS_Str_To_Time("12:123456789012:5", &tod2);  // too long a field stops the reading
  EXPECT_EQ(tod2.ucHour, 12);
  EXPECT_EQ(tod2.ucMinute, 2);
  EXPECT_EQ(tod2.ucSecond, 3);

  int y, mo, d, h, mi, s;
  time_t t = NPC_F_SYS_TimeParam_To_Timet(2014, 3, 7, 8, 5, 9);
  NPC_F_SYS_Timet_To_TimeParam(t, &y, &mo, &d, &h, &mi, &s);
  // Packs the six fields into one decimal number so that a single comparison covers them all; the
  // long long factors keep the year's part from overflowing int.
  EXPECT_EQ(y * 10000000000LL + mo * 100000000LL + d * 1000000 + h * 10000 + mi * 100 + s,
            20140307080509LL);
}

struct SumCase {
  std::vector<uint8_t> bytes;
  NPC_WORD sum;
};

// Bytes are added as little-endian 16-bit words, carries are folded back and the result is
// inverted. 01 02 is 0x0201, inverted 0xFDFE. For abc, 0x6261 + 0x63 = 0x62C4 gives 0x9D3B, an odd
// last byte counting as the low half. Four FF bytes sum to 0x1FFFE, fold to 0xFFFF and give 0.
TEST(CheckSum, Vectors) {
  const std::vector<SumCase> cases = {
      {{}, 0xFFFF}, {{0x01, 0x02}, 0xFDFE}, {{'a', 'b', 'c'}, 0x9D3B}, {{0xFF, 0xFF, 0xFF, 0xFF}, 0x0000}};
  for (auto& c : cases) EXPECT_EQ(NPC_F_SYS_CheckSum(c.bytes.data(), NPC_INT(c.bytes.size())), c.sum);
}

TEST(Addresses, MacTexts) {
  // Exactly six pairs of hex digits in either case, joined by dashes, are accepted.
  struct {
    const char* text;
    int ok;
  } cases[] = {{"00-1A-2b-3C-4d-5E", 1}, {"00:1A:2B:3C:4D:5E", 0}, {"00-1A-2B-3C-4D-5", 0},
               {"00-1A-2B-3C-4D-5EF", 0}, {"0G-1A-2B-3C-4D-5E", 0}, {"", 0}};
  for (auto& c : cases) EXPECT_EQ(NPC_F_SYS_CheckMacStrAddr(c.text), c.ok) << c.text;
  NPC_BYTE mac[6];
  ASSERT_EQ(NPC_F_SYS_GetBitMacAddr("00-1A-2b-3C-4d-5E", mac), 1);
  // Seventeen characters and the NUL. Output is upper case even where the input was not.
  char text[18];
  NPC_F_SYS_GetStringMacAddr(mac, text);
  EXPECT_STREQ(text, "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(NPC_F_SYS_GetBitMacAddr("00:1A", mac), 0);
}

TEST(Addresses, IpTexts) {
  char text[16];
  // The address is a number in host order with the first part in the top byte: C0 A8 01 01 is
  // 192.168.1.1.
  NPC_F_SYS_GetIpaddrStrByHost(0xC0A80101, text);
  EXPECT_STREQ(text, "192.168.1.1");
  EXPECT_EQ(NPC_F_SYS_IpaddrStrToHostIpaddr("10.0.2.15"), 0x0A00020Fu);
  // 0xFFFFFFFF reports failure: too few parts, a part above 255, or characters left over.
  EXPECT_EQ(NPC_F_SYS_IpaddrStrToHostIpaddr("10.0.2"), 0xFFFFFFFFu);
  EXPECT_EQ(NPC_F_SYS_IpaddrStrToHostIpaddr("10.0.2.256"), 0xFFFFFFFFu);
  EXPECT_EQ(NPC_F_SYS_IpaddrStrToHostIpaddr("10.0.2.1x"), 0xFFFFFFFFu);
}

TEST(Strings, HexAndScanning) {
  NPC_CHAR* hex = nullptr;
  const NPC_BYTE data[] = {0x00, 0xAB, 0x7F};
  // The function allocates the text and the caller frees it. Each byte yields two digits and a
  // blank, the last one included.
  ASSERT_EQ(NPC_F_SYS_BitDataToHexStr(data, 3, &hex), 1);
  EXPECT_STREQ(hex, "00 AB 7F ");
  std::free(hex);
  EXPECT_EQ(NPC_F_SYS_HexStrToDWORD("1aF"), 0x1AFu);

  const char* p = "  key=value;rest";
  NPC_F_SYS_StrOp_JumpSpace(&p);
  char out[16];
  // Copies up to the separator and moves p past it. The results seen here are 0 for a section, 1
  // when the text is used up and 2 when the room is too small.
  EXPECT_EQ(NPC_F_SYS_StrOp_GetSectString(&p, ';', 16, out), 0);
  EXPECT_STREQ(out, "key=value");
  // Four characters need five bytes with the NUL. The pointer stays on the section, so the caller
  // can try again with more room.
  EXPECT_EQ(NPC_F_SYS_StrOp_GetSectString(&p, ';', 4, out), 2);  // "rest" is 4 long
  EXPECT_STREQ(p, "rest");
  EXPECT_EQ(NPC_F_SYS_StrOp_GetSectString(&p, ';', 16, out), 0);
  EXPECT_EQ(NPC_F_SYS_StrOp_GetSectString(&p, ';', 16, out), 1);

  const NPC_BYTE buf[] = "GET / HTTP/1.1\r\nHost: x\r\n";
  NPC_INT pos = 0, rem = 0, line = 0;
  // The first line is 14 characters plus CR LF, so the match is at 16; the remainder 25 - 16 = 9
  // counts from the start of the match.
  EXPECT_EQ(NPC_F_SYS_QueryStr(buf, 25, "Host", &pos, &rem), 1);
  EXPECT_EQ(pos, 16);
  EXPECT_EQ(rem, 9);
  EXPECT_EQ(NPC_F_SYS_QueryStr(buf, 25, "", &pos, &rem), 0);
  const NPC_BYTE* next = nullptr;
  // The line length includes CR LF. The 10-byte call below fails because no line end lies within
  // that range.
  EXPECT_EQ(NPC_F_SYS_GetLineData(buf, 25, &line, &next, &rem), 1);
  EXPECT_EQ(line, 16);
  EXPECT_EQ(next, buf + 16);
  EXPECT_EQ(rem, 9);
  EXPECT_EQ(NPC_F_SYS_GetLineData(buf, 10, &line, &next, &rem), 0);
}

TEST(Strings, InPlaceEditsRespectTheCapacity) {
  char t[16] = "hello world";
  EXPECT_EQ(NPC_F_SYS_ReplaceString(t, sizeof t, 6, 5, "there"), 1);
  EXPECT_STREQ(t, "hello there");
  EXPECT_EQ(NPC_F_SYS_ReplaceString(t, sizeof t, 6, 5, "everybody!"), 0);  // 16 + NUL
  EXPECT_STREQ(t, "hello there");
  // Position 100 is pulled back to the end at 11, leaving nothing to remove, so the text is simply
  // appended.
  EXPECT_EQ(NPC_F_SYS_ReplaceString(t, sizeof t, 100, 3, "!"), 1);  // clamped to the end
  EXPECT_STREQ(t, "hello there!");
  EXPECT_EQ(NPC_F_SYS_ReplaceStringEx(t, sizeof t, "there", "you"), 1);
  EXPECT_STREQ(t, "hello you!");
  EXPECT_EQ(NPC_F_SYS_ReplaceStringEx(t, sizeof t, "absent", "x"), 0);

  char j[64] = "{ \"Name\" : \"cam\", \"Port\" : 34567 }";
  // The new value is inserted as raw text, so a string has to bring its own quotation marks.
  EXPECT_EQ(NPC_F_SYS_ReplaceJsonValue(j, sizeof j, "Name", "\"door\""), 1);
  EXPECT_STREQ(j, "{ \"Name\" : \"door\", \"Port\" : 34567 }");
  // With no comma after it, the replaced stretch of the last member runs to the end of the text
  // and takes the closing brace along. The caller therefore supplies the brace in the new value.
  EXPECT_EQ(NPC_F_SYS_ReplaceJsonValue(j, sizeof j, "Port", "80 }"), 1);
  EXPECT_STREQ(j, "{ \"Name\" : \"door\", \"Port\" : 80 }");
  EXPECT_EQ(NPC_F_SYS_ReplaceJsonValue(j, sizeof j, "Missing", "1"), 0);
  char small[20] = "{\"a\":1}";
  // The result would need more than the 20 bytes available, so the text is left untouched.
  EXPECT_EQ(NPC_F_SYS_ReplaceJsonValue(small, sizeof small, "a", "\"a very long value\""), 0);
  EXPECT_STREQ(small, "{\"a\":1}");

  char s[16] = " \t trim me \t";
  NPC_F_SYS_RemoveTwoWaySpace(s);
  EXPECT_STREQ(s, "trim me");
  EXPECT_EQ(NPC_F_SYS_StrCaseCmp("AbC", "aBc"), 0);
}

TEST(Strings, FiveBitEncoding) {
  const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  char out[32];
  const NPC_BYTE data[] = {'f', 'o', 'o'};
  // 24 bits make five groups of five, the last one filled up with a zero bit; no padding
  // characters are added.
  ASSERT_EQ(NPC_F_SYS_BIT_Encode(data, 3, alpha, out), 1);
  EXPECT_STREQ(out, "MZXW6");  // same bit order as RFC 4648 base32
  // The alphabet must supply all 32 symbols.
  EXPECT_EQ(NPC_F_SYS_BIT_Encode(data, 3, "short", out), 0);
  NPC_BYTE dec[8];
  NPC_INT len = 5;
  EXPECT_EQ(NPC_F_SYS_BIT_Decode("MZXW6", alpha, dec, &len), 0);  // decodes nothing
  EXPECT_EQ(len, 0);
}

TEST(BitReader, ExpGolombAndTheEndOfTheBuffer) {
  // Bits: 1 | 010 | 011 | 00100 | 0000 (ue values 0, 1, 2, 3)
  const NPC_BYTE bits[] = {0b10100110, 0b01000000};
  // The reader's state is the current byte, the bit position in it and the number of bytes left;
  // each call updates all three.
  const NPC_BYTE* p = bits;
  NPC_INT pos = 0, left = 2;
  EXPECT_EQ(NPC_F_SYS_MG_get_ue(&p, &pos, &left), 0u);
  EXPECT_EQ(NPC_F_SYS_MG_get_ue(&p, &pos, &left), 1u);
  EXPECT_EQ(NPC_F_SYS_MG_get_ue(&p, &pos, &left), 2u);
  // Two zeros, a one and two more bits: 2^2 - 1 + 0 = 3. Twelve of the 16 bits are now used.
  EXPECT_EQ(NPC_F_SYS_MG_get_ue(&p, &pos, &left), 3u);
  // Reading past the end yields zeros and never moves beyond the buffer.
  EXPECT_EQ(NPC_F_SYS_MG_read_bits(&p, &pos, &left, 16), 0u);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(p, bits + 2);

  const NPC_BYTE zeros[8] = {};
  p = zeros;
  pos = 0;
  left = 8;
  NPC_F_SYS_MG_get_ue(&p, &pos, &left);  // capped run; stays inside
  EXPECT_LE(p, zeros + 8);
  const NPC_BYTE word[] = {0xDE, 0xAD};
  p = word;
  pos = 0;
  left = 2;
  EXPECT_EQ(NPC_F_SYS_MG_read_bits(&p, &pos, &left, 12), 0xDEAu);
  // Twelve bits took DEA, so the next bit is the first of D (1101).
  EXPECT_EQ(NPC_F_SYS_MG_get_one_bit(&p, &pos, &left), 1);
}

TEST(LastError, PerThreadAndThe101stThread) {
  // This thread takes one slot; 99 more threads fill the table; the next
  // thread finds no slot.
  NPC_F_ERROR_LEI_SetLastErrorInfo(12, "parameter error: name");
  NPC_INT code = 0;
  char text[8];
  ASSERT_EQ(NPC_F_ERROR_LEI_GetLastErrorInfo(&code, text, sizeof text), 1);
  EXPECT_EQ(code, 12);
  EXPECT_STREQ(text, "paramet");  // cut to size - 1

  // The 99 threads stay alive until the late one has tried, so that no
  // thread id is reused meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  int stored = 0;
  bool release = false;
  std::vector<std::thread> ts;
  for (int i = 0; i < 99; ++i)
    ts.emplace_back([&, i] {
      NPC_F_ERROR_LEI_SetLastErrorInfo(1000 + i, "x");
      // Storing comes before counting, so a count of 99 means that 99 threads have made their
      // attempt. Waiting releases the mutex, which lets the others count too.
      std::unique_lock<std::mutex> lk(mu);
      ++stored;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
  {
    std::unique_lock<std::mutex> lk(mu);
    // The condition is tested before sleeping, so notifications sent before this point are not
    // missed.
    cv.wait(lk, [&] { return stored == 99; });
  }
  std::thread late([] {
    NPC_F_ERROR_LEI_SetLastErrorInfo(5, "lost");
    NPC_INT c = -7;
    char buf[16] = "unchanged";
    // A thread without a slot gets 0, and the code it passed in keeps its value.
    EXPECT_EQ(NPC_F_ERROR_LEI_GetLastErrorInfo(&c, buf, sizeof buf), 0);
    EXPECT_EQ(c, -7);
  });
  late.join();
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  // The threads use the mutex, the condition variable and the flag by reference, so they must
  // finish before these locals are destroyed.
  for (auto& t : ts) t.join();
  // The first thread's slot is still its own.
  ASSERT_EQ(NPC_F_ERROR_LEI_GetLastErrorInfo(&code, nullptr, 0), 1);
  EXPECT_EQ(code, 12);
}

}  // namespace
