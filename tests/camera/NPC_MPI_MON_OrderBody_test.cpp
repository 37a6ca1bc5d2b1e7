// Order bodies against golden bytes from an independent struct script, the
// truncation rules, and the entry-to-record mappings and answer checks.
#include <gtest/gtest.h>

#include <cstring>

#include "npc/camera/NPC_MPI_MON_OrderBody.h"
#include "tests/camera/support/FakeSynLayer.h"
#include "tests/support/GoldenScript.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The bytes on the wire are 05 00 34 12, so an id written in the wrong order or place can't match.
// The golden script has to use the same id, name and times, because bodies are compared whole.
constexpr NPC_DWORD kId = 0x12340005;
const char* kName = "rec/ch01/20240229-235958.h264";

// The script runs on the first call and later tests share the map. A script that fails shows up as
// an empty map, which the first test asserts on.
const std::map<std::string, Bytes>& Golden() {
  static const auto g = npc::test::RunGoldenScript("tests/camera/order_golden.py");
  return g;
}

// An unknown name fails the test but returns an empty body instead of stopping, so a caller that
// reads at fixed offsets has to check the size first.
Bytes G(const std::string& name) {
  auto it = Golden().find(name);
  EXPECT_NE(it, Golden().end()) << name;
  return it == Golden().end() ? Bytes{} : it->second;
}

constexpr auto T = npc::test::DateTime;

// Leap day, three seconds before T2. Month, day, hour, minute and second all differ between the
// two, so a swapped start and end shows.
const _NPC_S_TD_DATE_TIME T1 = T(2024, 2, 29, 23, 59, 58);
const _NPC_S_TD_DATE_TIME T2 = T(2024, 3, 1, 0, 0, 1);

// Compares the six calendar fields one by one; the struct's last member is left out, so a
// difference there goes unnoticed.
bool SameTime(const _NPC_S_TD_DATE_TIME& a, const _NPC_S_TD_DATE_TIME& b) {
  return a.usYear == b.usYear && a.usMonth == b.usMonth && a.ucDay == b.ucDay &&
         a.ucHour == b.ucHour && a.ucMinute == b.ucMinute && a.ucSecond == b.ucSecond;
}

const NPC_BYTE* B(const char* s) { return reinterpret_cast<const NPC_BYTE*>(s); }

// A row pairs one builder call with the name of its golden entry. Whole vectors are compared, so a
// wrong length or stray padding fails as well as a wrong value.
TEST(OrderBody, EveryBuilderMatchesTheLayoutTables) {
  ASSERT_FALSE(Golden().empty()) << "the golden script did not run";
  const NPC_BYTE codes3[] = {1, 5, 15};
  NPC_BYTE codes20[20];
  // Distinct values 1 to 20, so the golden bytes show which 16 codes were kept, not just how many.
  for (int i = 0; i < 20; ++i) codes20[i] = NPC_BYTE(i + 1);
  const NPC_DWORD com[6] = {1, 2, 3, 4, 5, 6};
  const NPC_DWORD rights3[] = {1, 2, 3};
  const NPC_DWORD rights2[] = {7, 8};
  struct Case {
    const char* golden;
    Bytes built;
  } cases[] = {
      {"connect", NPC_F_MPI_MON_OB_Connect(kId, "VendorId=1009,DevId=ABC", "admin", "pw", 7, 2)},
      {"connect_long", NPC_F_MPI_MON_OB_Connect(kId, std::string(600, 'x'), std::string(40, 'u'),
                                                std::string(40, 'p'), 0, 0)},
      {"id_only", NPC_F_MPI_MON_OB_IdOnly(kId)},
      {"id_word", NPC_F_MPI_MON_OB_IdWord(kId, 0x55)},
      {"id_word2", NPC_F_MPI_MON_OB_IdWord2(kId, 4, 120)},
      {"open_realplay", NPC_F_MPI_MON_OB_OpenRealplay(kId, 1)},
      {"ptz", NPC_F_MPI_MON_OB_Ptz(kId, 21, 1, 2, 3)},
      {"switch_channel", NPC_F_MPI_MON_OB_SwitchChannel(kId, 3, 1)},
      {"quality_cap", NPC_F_MPI_MON_OB_QualityCap(kId)},
      {"query_recfile", NPC_F_MPI_MON_OB_QueryRecFile(kId, T1, T2, 0xFF)},
      {"query_file", NPC_F_MPI_MON_OB_QueryFile(kId, 1, 0, 2, 3, codes3, 3, T1, T2)},
      // 20 codes given: 16 sent, and the count says 16.
      {"query_file_many_codes", NPC_F_MPI_MON_OB_QueryFile(kId, 0, 1, 0, 1, codes20, 20, T1, T2)},
      {"start_play_recfile", NPC_F_MPI_MON_OB_StartPlayRecFile(kId, kName, 1, &T1, &T2)},
      // Without the range flag the times are not sent.
      {"start_play_recfile_whole", NPC_F_MPI_MON_OB_StartPlayRecFile(kId, kName, 0, &T1, &T2)},
      {"download_start", NPC_F_MPI_MON_OB_DownloadStart(kId, kName, 1, &T1, &T2)},
      {"timesect", NPC_F_MPI_MON_OB_PlaybackByTimeSect(kId, T1, T2)},
      {"start_talk", NPC_F_MPI_MON_OB_StartTalk(kId, 30, 8000, 16)},
      {"talk_data", NPC_F_MPI_MON_OB_TalkData(kId, 1234, 30, 16, 8000, B("\x01\x02\x03\x04"), 4)},
      {"p2p_port", NPC_F_MPI_MON_OB_P2pPortData(kId, B("abc"), 3)},
      {"get_config", NPC_F_MPI_MON_OB_IdWordData(kId, 7, false, B("in"), 2)},
      {"set_config", NPC_F_MPI_MON_OB_IdWordData(kId, 7, true, B("xy"), 2)},
      {"def_config", NPC_F_MPI_MON_OB_GetDefConfig(kId, 1, 2)},
      {"import_config", NPC_F_MPI_MON_OB_ImportConfig(kId, B("cfg"), 3)},
      {"modify_pwd", NPC_F_MPI_MON_OB_ModifyDevPwd(kId, "admin", "old", "new")},
      {"com_open", NPC_F_MPI_MON_OB_ComOpen(kId, com)},
      {"com_send", NPC_F_MPI_MON_OB_ComSendData(kId, 1, 2, B("abc"), 3)},
      {"add_user", NPC_F_MPI_MON_OB_AddUser(kId, "bob", "pw", 0x0F, 3, rights3)},
      {"del_user", NPC_F_MPI_MON_OB_DeleteUser(kId, "bob")},
      {"user_pop", NPC_F_MPI_MON_OB_UserPop(kId, "bob", 5, 2, rights2)},
      {"ver_info", NPC_F_MPI_MON_OB_DevVerInfo(kId)},
      {"requ_upgrade", NPC_F_MPI_MON_OB_RequUpgrade(kId, 0x0102, 0x0304, 0x05060708)},
  };
  // EXPECT keeps the loop going after a mismatch, and the golden name says which builder is wrong.
  for (const auto& c : cases) EXPECT_EQ(c.built, G(c.golden)) << c.golden;
}

// A null pointer or a negative length must give the fixed part alone, here 12 bytes, and must not
// reach a copy.
TEST(OrderBody, DataPartsWithoutDataAreEmpty) {
  EXPECT_EQ(NPC_F_MPI_MON_OB_IdWordData(kId, 7, true, nullptr, 5).size(), 12u);
  EXPECT_EQ(NPC_F_MPI_MON_OB_IdWordData(kId, 7, true, B("x"), -1).size(), 12u);
  Bytes talk = NPC_F_MPI_MON_OB_TalkData(kId, 1, 30, 16, 8000, nullptr, 10);
  ASSERT_EQ(talk.size(), 68u);
  // The length word is the last of the 68 bytes: 4 for the id plus 60 gives offset 64. It must
  // read 0 although the caller passed 10, since no data follows.
  EXPECT_EQ(npc::RdLe32(talk.data() + 4 + 60), 0u);
  // A count above 64 sends 64 rights; no list sends count 0.
  NPC_DWORD many[64];
  for (int i = 0; i < 64; ++i) many[i] = NPC_DWORD(i);
  // The array holds 64 values while the call claims 70, so a builder that trusted the count would
  // read past its end.
  EXPECT_EQ(npc::RdLe32(NPC_F_MPI_MON_OB_UserPop(kId, "u", 0, 70, many).data() + 40), 64u);
  EXPECT_EQ(npc::RdLe32(NPC_F_MPI_MON_OB_AddUser(kId, "u", "p", 0, 5, nullptr).data() + 72), 0u);
}

TEST(OrderBody, DeviceEntryMapsToTheCallersRecord) {
  Bytes e = G("rec_entry");
  ASSERT_EQ(e.size(), 172u);
  _NPC_S_MPI_MON_REC_FILE r = NPC_F_MPI_MON_OB_RecFileFromEntry(e.data());
  EXPECT_STREQ(r.sFileName, kName);
  EXPECT_EQ(r.dwRecLenSec, 3600u);
  EXPECT_EQ(r.dwFileSize, 123456789u);
  EXPECT_EQ(r.dwFileType, 2u);
  EXPECT_TRUE(SameTime(r.tStartTime, T1));
  EXPECT_TRUE(SameTime(r.tEndTime, T2));
  // 258 is 0x0102, so reading the two bytes in the wrong order would give 513.
  EXPECT_EQ(r.usFileParam1, 258);
  EXPECT_EQ(r.usFileParam2, 7);
  EXPECT_EQ(r.dwFileParam3, 0xCAFEu);
  // The record is what callers copy whole: check the bytes at the offsets.
  NPC_BYTE raw[172];
  std::memcpy(raw, &r, sizeof raw);
  EXPECT_EQ(npc::RdLe32(raw + 128), 123456789u);
  EXPECT_EQ(npc::RdLe32(raw + 160), 3600u);
  EXPECT_EQ(npc::RdLe16(raw + 166), 7);
}

TEST(OrderBody, FileEntryAndItsRange) {
  Bytes e = G("file_entry");
  ASSERT_EQ(e.size(), 224u);
  _NPC_S_MON_FILE_HEAD_INFO f = NPC_F_MPI_MON_OB_FileInfoFromEntry(e.data());
  // Field by field the record holds the entry's bytes.
  NPC_BYTE raw[224];
  // The copy needs a record of at least 224 bytes without hidden pointers; comparing all of them
  // catches a moved or padded field that a check by name would miss.
  std::memcpy(raw, &f, sizeof raw);
  EXPECT_EQ(Bytes(raw, raw + 224), e);
  _NPC_S_MON_FILE_RANGE_INFO r = NPC_F_MPI_MON_OB_FileRange(f);
  NPC_BYTE rr[36];
  std::memcpy(rr, &r, sizeof rr);
  // The range is the slice from byte 136 up to 172 of the entry, 36 bytes.
  EXPECT_EQ(Bytes(rr, rr + 36), Bytes(e.begin() + 136, e.begin() + 172));
}

// Reuses a request body as the answer's head and overwrites the count word at offset 32. The count
// and the number of entries are separate arguments, so a test can make them disagree.
Bytes RecFileAnswer(NPC_INT count, size_t entries) {
  Bytes a = NPC_F_MPI_MON_OB_QueryRecFile(kId, T1, T2, 0);
  npc::WrLe32(a.data() + 32, NPC_DWORD(count));
  Bytes e = G("rec_entry");
  for (size_t i = 0; i < entries; ++i) a.insert(a.end(), e.begin(), e.end());
  return a;
}

TEST(OrderBody, RecordSearchAnswerIsLengthChecked) {
  std::vector<_NPC_S_MPI_MON_REC_FILE> out;
  Bytes a = RecFileAnswer(0, 0);
  EXPECT_TRUE(NPC_F_MPI_MON_OB_ReadRecFileAnswer(a.data(), NPC_INT(a.size()), &out));
  EXPECT_TRUE(out.empty());
  a = RecFileAnswer(2, 2);
  EXPECT_TRUE(NPC_F_MPI_MON_OB_ReadRecFileAnswer(a.data(), NPC_INT(a.size()), &out));
  EXPECT_EQ(out.size(), 2u);
  // Three entries need 3 x 172 = 516 bytes after the head, but 344 are there.
  a = RecFileAnswer(3, 2);  // claims more than it holds
  EXPECT_FALSE(NPC_F_MPI_MON_OB_ReadRecFileAnswer(a.data(), NPC_INT(a.size()), &out));
  // On the wire this is 0xFFFFFFFF; it must be refused, not taken for an empty list or a huge one.
  a = RecFileAnswer(-1, 0);
  EXPECT_FALSE(NPC_F_MPI_MON_OB_ReadRecFileAnswer(a.data(), NPC_INT(a.size()), &out));
  // The count word fills bytes 32 to 35, so 35 bytes cut off its last byte.
  EXPECT_FALSE(NPC_F_MPI_MON_OB_ReadRecFileAnswer(a.data(), 35, &out));
}

// Unlike the record search, a count out of range is clamped here and the answer still accepted,
// because the length is fixed; a short body is what gets refused.
TEST(OrderBody, FixedLengthAnswers) {
  Bytes q(232, 0);
  npc::WrLe32(q.data() + 4, 99);  // clamped to 8
  _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST l;
  EXPECT_TRUE(NPC_F_MPI_MON_OB_ReadQualityCap(q.data(), 232, &l));
  EXPECT_EQ(l.iNum, 8);
  npc::WrLe32(q.data() + 4, NPC_DWORD(-2));
  EXPECT_TRUE(NPC_F_MPI_MON_OB_ReadQualityCap(q.data(), 232, &l));
  EXPECT_EQ(l.iNum, 0);
  EXPECT_FALSE(NPC_F_MPI_MON_OB_ReadQualityCap(q.data(), 231, &l));

  Bytes u = NPC_F_MPI_MON_OB_UserPop(kId, "bob", 0, 0, nullptr);
  NPC_DWORD rights = 0, list[64];
  NPC_INT count = 0;
  // The list starts after the count, at 44, and 64 rights take 256 bytes, which makes 300. So -3
  // reads as 0, 70 as 64, and 296 bytes are one right short.
  for (NPC_INT c : {-3, 70}) {
    npc::WrLe32(u.data() + 40, NPC_DWORD(c));
    EXPECT_TRUE(NPC_F_MPI_MON_OB_ReadUserPop(u.data(), 300, &rights, &count, list));
    EXPECT_EQ(count, c < 0 ? 0 : 64);
  }
  EXPECT_FALSE(NPC_F_MPI_MON_OB_ReadUserPop(u.data(), 296, &rights, &count, list));
}

TEST(OrderBody, AlarmRecordBecomesTheCamerasHead) {
  Bytes r = G("alarm_record");
  _NPC_S_MPI_MON_OB_ALARM_EVENT ev;
  ASSERT_TRUE(NPC_F_MPI_MON_OB_ReadAlarmEvent(r.data(), NPC_INT(r.size()), &ev));
  EXPECT_EQ(ev.dwCameraConnId, kId);
  EXPECT_EQ(ev.sAlarmText, "Motion on channel 1");
  EXPECT_EQ(ev.dwWord1, 0x11u);
  _NPC_S_MPI_MON_ALARM_HEAD h = NPC_F_MPI_MON_OB_AlarmHead("ZV0001", ev);
  EXPECT_STREQ(h.sDevId, "ZV0001");
  EXPECT_EQ(h.dwAlarmType, 3u);
  // The parameter is carried as an unsigned word; the cast back shows that the sign bits survive.
  EXPECT_EQ(NPC_INT(h.dwAlarmParam), -5);
  EXPECT_TRUE(SameTime(h.tAlarmTime, T1));
  // The event's dwWord1 is 0x11, yet both reserved words stay 0: the event's extra words are not
  // passed on through them.
  EXPECT_EQ(h.dwReserved1, 0u);
  EXPECT_EQ(h.dwReserved2, 0u);
  // A full 64-byte text field without a NUL still gives 63 characters.
  std::memset(r.data() + 24, 'A', 64);
  ASSERT_TRUE(NPC_F_MPI_MON_OB_ReadAlarmEvent(r.data(), NPC_INT(r.size()), &ev));
  EXPECT_EQ(ev.sAlarmText.size(), 63u);
  // The buffer is still complete, so the length argument alone has to cause the refusal.
  EXPECT_FALSE(NPC_F_MPI_MON_OB_ReadAlarmEvent(r.data(), 95, &ev));
}

}  // namespace
