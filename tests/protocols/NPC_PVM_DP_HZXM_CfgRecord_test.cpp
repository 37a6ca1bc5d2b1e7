// XM configuration items: device answers parsed into items, the order
// records they fill, and the JSON changes of a write checked with jq: only
// the keys a record covers change, every other key survives.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_CfgRecord.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "tests/protocols/XmCfgFixtures.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

namespace {

using Item = _NPC_S_PVM_DP_HZXM_CFG_ITEM;
using npc::RdLe32;

// Uses EXPECT_TRUE, so a refused text marks the test failed but still returns the item as the
// parser left it, and the caller's checks go on. The flag sys chooses which set of names is known:
// "WifiAP" and "StorageInfo" need true, the other kinds need false.
Item Parse(const std::string& json, bool sys = false) {
  Item it;
  EXPECT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswer(json.c_str(), sys, &it)) << json.substr(0, 80);
  return it;
}

// Same call as Parse, but the result is returned instead of expected, so cases that must be
// refused can assert false. The parsed item is thrown away.
bool Parses(const std::string& json, bool sys = false) {
  Item it;
  return NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswer(json.c_str(), sys, &it);
}

// Changes the first match only. A pattern that is not found fails the test; otherwise a changed
// fixture would silently turn a "must be refused" case into a check of the unmodified text.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Every leaf of a JSON text, path -> value, through jq.
std::map<std::string, std::string> Leaves(const std::string& json, const std::string& tag) {
  // The counter gives each call its own directory name, so Diff and repeated calls with one tag do
  // not write over an earlier doc.json.
  static int n = 0;
  const std::string dir = npc::test::MakeScratchDir("hzxm_cfg_" + tag + std::to_string(n++));
  const std::string file = dir + "/doc.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before jq opens it.
  std::ofstream(file) << json;
  std::map<std::string, std::string> out;
  // The first jq emits a pair per scalar: its path and its value, both as JSON text. The second
  // prints them with a tab between. A key therefore looks like ["NetWork.NetEmail","Enable"], and
  // string values keep their quotes. Empty objects and arrays have no scalar and give no entry.
  FILE* p = ::popen(("jq -c 'paths(type != \"object\" and type != \"array\") as $p | [($p | tostring), "
                     "(getpath($p) | tojson)]' " + file + " | jq -r '.[0] + \"\\t\" + .[1]'").c_str(),
                    "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof(line), p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // JSON text writes a tab inside a string as the two characters \t, so the first real tab on
    // the line is the separator.
    size_t tab = l.find('\t');
    if (tab != std::string::npos) out[l.substr(0, tab)] = l.substr(tab + 1);
  }
  EXPECT_EQ(::pclose(p), 0) << "jq refused the text of " << tag;
  return out;
}

// The leaf paths that differ, were added or were removed.
std::set<std::string> Diff(const std::string& before, const std::string& after) {
  auto a = Leaves(before, "a"), b = Leaves(after, "b");
  // Without this check an empty first map would make every key of the second text look added,
  // hiding that nothing was read from the first.
  EXPECT_FALSE(a.empty());
  std::set<std::string> d;
  // The count test comes first, so b[k] runs only for a key that exists and does not insert an
  // empty entry into b, which the second loop walks.
  for (auto& [k, v] : a)
    if (!b.count(k) || b[k] != v) d.insert(k);
  for (auto& [k, v] : b)
    if (!a.count(k)) d.insert(k);
  return d;
}

class HzxmCfgJq : public ::testing::Test {
 protected:
  // Leaves and Diff start jq through a shell, so tests calling them belong to this fixture. The
  // plain TEST cases need no outside tool.
  void SetUp() override { NPC_NEED_TOOL(npc::test::HaveTool("jq"), "jq"); }
};

// ---------------------------------------------------------------- tables

TEST(HzxmCfgTables, CodecResolutionAndBitRateTexts) {
  // Each text goes through all three lookups, so a row also shows that a codec name is 0 as a
  // resolution and as a bit rate control. 0 means unknown: the lookups are case sensitive ("cbr"
  // gives 0), and "H.265", "720P" and "1080P" have no code, which the codec record test relies on.
  struct Row {
    const char* text;
    NPC_INT codec, res, brc;
  } const rows[] = {
      {"H.264", 10, 0, 0}, {"MPEG4", 11, 0, 0}, {"MJPG", 12, 0, 0}, {"H.265", 0, 0, 0},
      {"D1", 0, 3, 0},     {"HD1", 0, 4, 0},    {"BCIF", 0, 5, 0},  {"CIF", 0, 6, 0},
      {"QCIF", 0, 7, 0},   {"VGA", 0, 8, 0},    {"QVGA", 0, 9, 0},  {"SVCD", 0, 10, 0},
      {"QQVGA", 0, 11, 0}, {"SXVGA", 0, 12, 0}, {"UXGA", 0, 13, 0}, {"1080P", 0, 0, 0},
      {"720P", 0, 0, 0},   {"CBR", 0, 0, 1},    {"VBR", 0, 0, 2},   {"MBR", 0, 0, 3},
      {"cbr", 0, 0, 0},    {"", 0, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_CodecCode(r.text), r.codec) << r.text;
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_ResolutionCode(r.text), r.res) << r.text;
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_BitRateCtrlCode(r.text), r.brc) << r.text;
  }
}

TEST(HzxmCfgTables, TimeSectionTextsWithBounds) {
  struct Row {
    // A section is an enable mark, a space, then start and end as HH:MM:SS joined by a dash. An
    // end hour of 24 is accepted, and an enable mark that is no number, such as "x", reads as 0
    // without refusing the text.
    std::string text;
    bool ok;
    NPC_INT e;
    int h0, m0, s0, h1, m1, s1;
  } const rows[] = {
      {"1 00:00:00-24:00:00", true, 1, 0, 0, 0, 24, 0, 0},
      {"0 08:30:15-18:05:59", true, 0, 8, 30, 15, 18, 5, 59},
      {"x 01:02:03-04:05:06", true, 0, 1, 2, 3, 4, 5, 6},
      {"1 00:00", false, 0, 0, 0, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0, 0, 0, 0},
      {std::string(256, '1'), false, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    _NPC_S_PVM_DP_HZXM_TIME_SECT s;
    // ASSERT stops the test on a mismatch, so the fields of s are not compared after a parse that
    // went the wrong way.
    ASSERT_EQ(NPC_F_PVM_DP_HZXM_PPR_ParseTimeSect(r.text.c_str(), &s), r.ok) << r.text.substr(0, 20);
    if (!r.ok) continue;
    EXPECT_EQ(s.iEnable, r.e);
    EXPECT_EQ(int(s.tStart.ucHour), r.h0);
    EXPECT_EQ(int(s.tStart.ucMinute), r.m0);
    EXPECT_EQ(int(s.tStart.ucSecond), r.s0);
    EXPECT_EQ(int(s.tEnd.ucHour), r.h1);
    EXPECT_EQ(int(s.tEnd.ucMinute), r.m1);
    EXPECT_EQ(int(s.tEnd.ucSecond), r.s1);
  }
  _NPC_S_PVM_DP_HZXM_TIME_SECT s;
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParseTimeSect("1 07:08:09-23:59:58", &s));
  // Writing must give back the exact text that was read, leading zeros included, because unchanged
  // sections are written into the device's JSON and must not show up as changes.
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_PPR_TimeSectText(s), "1 07:08:09-23:59:58");
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParseTimeSect(nullptr, &s));
}

// ---------------------------------------------------------------- parsers, one table per kind

TEST(HzxmCfgParse, KindsFromNames) {
  // The same name can be a kind on one side and unknown on the other: "WifiAP" is 104 only with
  // sys true, "NetWork.Wifi" is 103 only with sys false. A name that merely starts like a known
  // one ("NetWork.NetCommonX") gives 0, while a trailing channel index such as "[3]" is accepted.
  struct Row {
    bool sys;
    const char* name;
    NPC_INT kind;
  } const rows[] = {
      {false, "NetWork.NetCommon", 101}, {false, "NetWork.NetCommonX", 0},  {false, "NetWork.NetDHCP", 102},
      {false, "NetWork.Wifi", 103},      {false, "Simplify.Encode", 106},   {false, "NetWork.NetEmail", 107},
      {false, "Detect.MotionDetect.[3]", 201}, {false, "Detect.BlindDetect.[0]", 202},
      {false, "Detect.LossDetect.[0]", 203},   {false, "Alarm.LocalAlarm.[1]", 204},
      {false, "Camera.Param.[0]", 301},  {false, "AVEnc.VideoWidget", 302}, {false, "WifiAP", 0},
      {true, "WifiAP", 104},             {true, "StorageInfo", 105},        {true, "NetWork.Wifi", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(NPC_F_PVM_DP_HZXM_PPR_CfgItemKind(r.sys, r.name), r.kind) << r.name;
}

TEST(HzxmCfgParse, MotionDetection) {
  Item it = Parse(xmfix::Motion(2));
  EXPECT_EQ(it.iKind, 201);
  EXPECT_EQ(it.tMotion.iChannel, 2);
  EXPECT_TRUE(it.tMotion.bEnable);
  EXPECT_EQ(it.tMotion.iLevel, 3);
  // The text 0x00000F00 is 15 * 256 = 3840. The item keeps both the number and the original text,
  // and the record later carries both.
  EXPECT_EQ(it.tMotion.aRegion[2], 3840u);
  EXPECT_EQ(it.tMotion.aRegionText[2], "0x00000F00");
  EXPECT_TRUE(it.tMotion.bRecordEnable);
  EXPECT_EQ(it.tMotion.iRecordLatch, 30);
  EXPECT_EQ(it.tMotion.iAlarmOutLatch, 10);
  EXPECT_EQ(it.tMotion.aSect[0][0].iEnable, 1);
  EXPECT_EQ(it.tMotion.aSect[0][0].tEnd.ucHour, 24);
  // Index [6][5] is the last of 7 days with 6 sections each.
  EXPECT_EQ(it.tMotion.aSect[6][5].iEnable, 0);

  // Each row spoils one thing in an otherwise good answer. Counts must be exact: 32 regions, 7
  // days and 6 sections a day, with neither fewer nor more regions accepted. One bad section text
  // refuses the whole item.
  const struct {
    std::string json;
    const char* why;
  } bad[] = {
      {xmfix::Motion(0, 100, xmfix::Regions(31)), "31 regions"},
      {xmfix::Motion(0, 100, xmfix::Regions(33)), "33 regions"},
      {xmfix::Motion(0, 100, xmfix::Regions(), xmfix::Sections(6, 6)), "6 days"},
      {xmfix::Motion(0, 100, xmfix::Regions(), xmfix::Sections(7, 5)), "5 sections a day"},
      {xmfix::Motion(0, 100, xmfix::Regions(), xmfix::Sections(7, 6, "1 00:00")), "short section text"},
      {Replace(xmfix::Motion(0), "\"Name\" : \"Detect.MotionDetect.[0]\"", "\"Name\" : \"Detect.MotionDetect.[0\""),
       "no closing bracket"},
      {Replace(xmfix::Motion(0), "\"Level\" : 3", "\"Level\" : \"3\""), "level as text"},
      {Replace(xmfix::Motion(0), "\"Name\" : \"Detect.MotionDetect.[0]\"", "\"Name\" : \"Detect.Motion\""),
       "unknown name"},
  };
  for (const auto& b : bad) EXPECT_FALSE(Parses(b.json)) << b.why;
  // A failed "Ret" reads only "Ret".
  Item failed = Parse("{ \"Ret\" : 103, \"SessionID\" : \"0x1\" }");
  // The parse itself still succeeds here, although the text has no "Name". A true return therefore
  // does not mean there is data: iRet and iKind have to be looked at as well.
  EXPECT_EQ(failed.iRet, 103);
  EXPECT_EQ(failed.iKind, 0);
}

TEST(HzxmCfgParse, AlarmInputCameraParamEmailAndWidget) {
  Item p = Parse(xmfix::Probe(1));
  EXPECT_EQ(p.iKind, 204);
  EXPECT_EQ(p.tProbe.iChannel, 1);
  EXPECT_EQ(p.tProbe.iSensorType, 1);
  EXPECT_EQ(Parse(xmfix::Probe(0, "NC")).tProbe.iSensorType, 0);
  // An unknown sensor type refuses the whole answer. An unknown codec or resolution behaves
  // differently: it passes the parser and is reported only when the record is filled.
  EXPECT_FALSE(Parses(xmfix::Probe(0, "NX")));

  // The flip is not simply "non-zero": 0x000000A0 gives 0 while 5 gives 1. Plain decimal text is
  // read too, and empty text counts as 0 rather than refusing the item.
  struct {
    const char* flip;
    NPC_INT want;
  } const flips[] = {{"0x00000001", 1}, {"0x00000000", 0}, {"0x000000A0", 0}, {"5", 1}, {"", 0}};
  for (const auto& f : flips) EXPECT_EQ(Parse(xmfix::CameraParam(3, f.flip)).iPictureFlip, f.want) << f.flip;
  EXPECT_EQ(Parse(xmfix::CameraParam(3)).iCameraChannel, 3);

  Item e = Parse(xmfix::Email());
  EXPECT_EQ(e.iKind, 107);
  EXPECT_EQ(e.tEmail.sServer, "smtp.example.org");
  EXPECT_EQ(e.tEmail.sPassword, "s3cret");
  EXPECT_EQ(e.tEmail.sReceiver, "ops@example.org");
  EXPECT_EQ(e.tEmail.iPort, 25);
  EXPECT_EQ(e.tEmail.aSchedule[0].iEnable, 1);
  EXPECT_EQ(e.tEmail.aSchedule[1].tStart.ucHour, 8);
  // Six receivers: the sixth is not read.
  EXPECT_TRUE(Parses(xmfix::Email("[ \"a\", \"b\", \"c\", \"d\", \"e\", 7 ]")));
  // A number among the first five receivers refuses the item. The 7 in the previous case passed
  // because it stood in sixth place.
  EXPECT_FALSE(Parses(xmfix::Email("[ \"a\", 7 ]")));

  Item w = Parse(xmfix::Widget(2));
  ASSERT_EQ(w.vWidget.size(), 2u);
  EXPECT_EQ(w.vWidget[1].sName, "CAM02");
  EXPECT_EQ(w.vWidget[0].aCovers[7].aRelativePos[0], 70);
  EXPECT_EQ(w.vWidget[0].tChannelTitle.aRelativePos[0], 7000);
}

TEST(HzxmCfgParse, NetworkWifiAccessPointsStorageAndCodec) {
  Item d = Parse(xmfix::Dhcp(true, true));
  EXPECT_EQ(d.tDhcp.iNum, 4);
  EXPECT_EQ(d.tDhcp.aEntry[2].sInterface, "eth2");
  EXPECT_TRUE(d.tDhcp.aEntry[2].bEnable);

  Item n = Parse(xmfix::NetCommon());
  // The device sends addresses as hex with the first octet in the lowest byte. 0x0A01A8C0 holds,
  // from the low end, C0 = 192, A8 = 168, 01 = 1 and 0A = 10, hence 192.168.1.10. The dotted form
  // is refused as input, as the Replace case below shows.
  EXPECT_EQ(n.tNetCommon.sHostIP, "192.168.1.10");
  EXPECT_EQ(n.tNetCommon.sSubmask, "255.255.255.0");
  EXPECT_EQ(n.tNetCommon.iTCPPort, 34567);
  EXPECT_FALSE(Parses(Replace(xmfix::NetCommon(), "0x0A01A8C0", "192.168.1.10")));

  Item w = Parse(xmfix::Wifi());
  EXPECT_EQ(w.tWifi.sSSID, "office");
  EXPECT_EQ(w.tWifi.sHostIP, "192.168.1.20");
  EXPECT_EQ(w.tWifi.iChannel, 6);

  Item ap = Parse(xmfix::WifiAp(), true);
  ASSERT_EQ(ap.vWifiAp.size(), 2u);
  EXPECT_EQ(ap.vWifiAp[1].sSSID, "lab");
  // The stated count is checked: 33 is refused for an answer that yields two entries.
  EXPECT_FALSE(Parses(Replace(xmfix::WifiAp(), "\"Numbers\" : 2", "\"Numbers\" : 33"), true));

  // The second partition lacks "TotalSpace": the first and third are listed.
  Item s = Parse(xmfix::Storage(), true);
  ASSERT_EQ(s.vPartition.size(), 2u);
  EXPECT_EQ(s.vPartition[0].dwTotalSpace, 0x1D1C0u);
  // A skipped partition leaves no gap in the vector, so index 1 holds the partition with serial
  // number 2. Identify a partition by iLogicSerialNo, not by its position.
  EXPECT_EQ(s.vPartition[1].iLogicSerialNo, 2);
  EXPECT_EQ(Parse(xmfix::Storage(true), true).vPartition.size(), 3u);
  // A missing "PartNumber" refuses the whole answer, unlike a missing "TotalSpace", which costs
  // only that partition.
  EXPECT_FALSE(Parses(Replace(xmfix::Storage(), "\"PartNumber\" : 3, ", ""), true));

  Item c = Parse(xmfix::Encode());
  ASSERT_EQ(c.vEncode.size(), 1u);
  EXPECT_EQ(c.vEncode[0][0].sResolution, "D1");
  EXPECT_EQ(c.vEncode[0][1].sResolution, "CIF");
  EXPECT_EQ(c.vEncode[0][1].iBitRate, 256);
  // The replacement closes the list as empty and moves the old entries under a new key "x". The
  // text stays valid JSON, so what gets refused is the empty list and not broken syntax.
  EXPECT_FALSE(Parses(Replace(xmfix::Encode(), "[ { \"ExtraFormat\"", "[ ], \"x\" : [ { \"ExtraFormat\"")));
}

// ---------------------------------------------------------------- records

TEST(HzxmCfgRecord, CodecFillsUntilTheFirstUnknownValue) {
  // Results name the first check that failed: 130 for a channel outside the parsed list (the
  // fixture has one, so 1 and -1 both fail), 131 for the codec, 132 for the resolution, 133 for
  // the bit rate control.
  struct Row {
    std::string json;
    NPC_INT ch, result;
  } const rows[] = {
      {xmfix::Encode(), 0, 0},
      {xmfix::Encode(), 1, 130},
      {xmfix::Encode(), -1, 130},
      {xmfix::Encode("D1", "H.265"), 0, 131},
      {xmfix::Encode("720P"), 0, 132},
      {xmfix::Encode("1080P"), 0, 132},
      {Replace(xmfix::Encode(), "\"CBR\"", "\"ABR\""), 0, 133},
  };
  for (const Row& r : rows) {
    Item it = Parse(r.json);
    std::vector<uint8_t> d(NPC_D_HZXM_CFG_CODEC_LEN, 0);
    // The record is input as well as output: its first four bytes carry the channel to look up and
    // must be set before FillCodec is called.
    npc::WrLe32(d.data(), uint32_t(r.ch));
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_FillCodec(it, d.data()), r.result);
    if (r.result == 132) {
      // Enable flags and codec already filled, resolution not.
      EXPECT_EQ(RdLe32(d.data() + 8), 1u);
      EXPECT_EQ(RdLe32(d.data() + 16), 10u);
      // The buffer started as zeros, so 0 here shows that filling stopped before the resolution. A
      // caller that gets an error is left with a partly filled record.
      EXPECT_EQ(RdLe32(d.data() + 20), 0u);
    }
    if (r.result == 0) {
      EXPECT_EQ(RdLe32(d.data() + 20), 3u);      // D1
      EXPECT_EQ(RdLe32(d.data() + 24), 1u);      // CBR
      EXPECT_EQ(RdLe32(d.data() + 28), 1024u);
      // The extra stream's block at 60 has the same inner offsets as the main one at 8: resolution
      // at +12 (20 and 72), bit rate control at +16 (24 and 76).
      EXPECT_EQ(RdLe32(d.data() + 60 + 12), 6u);  // extra stream CIF
      EXPECT_EQ(RdLe32(d.data() + 60 + 16), 2u);  // VBR
    }
  }
}

TEST(HzxmCfgRecord, MotionRecordRoundTripsItsLayout) {
  auto rec = NPC_F_PVM_DP_HZXM_MotionRecord(Parse(xmfix::Motion(5)).tMotion);
  // Filling with 0xEE instead of zeros makes bytes that Write does not set stand out, such as the
  // upper bytes of a number or the end of a text.
  std::vector<uint8_t> d(_NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT::kSize, 0xEE);
  rec.Write(d.data());
  EXPECT_EQ(RdLe32(d.data()), 5u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(RdLe32(d.data() + 8 + 4 * i), 1u);
  // Region values start at 40 with four bytes each, so index 2 is at 40 + 8.
  EXPECT_EQ(RdLe32(d.data() + 40 + 8), 3840u);
  EXPECT_EQ(RdLe32(d.data() + 176), 30u);
  EXPECT_EQ(RdLe32(d.data() + 192), 1u);   // first section enabled
  EXPECT_EQ(d[192 + 8], 24);                // its end hour
  // Region texts start at 700 in slots of 32 bytes, so index 2 is at 700 + 64. Reading it as a C
  // string also needs the terminator that Write puts there, as the buffer held no zeros.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 700 + 64)), "0x00000F00");
  auto back = _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT::Read(d.data());
  EXPECT_EQ(back.aRegionText[2], "0x00000F00");
  EXPECT_EQ(back.aSect[0][0].tEnd.ucHour, 24);

  std::vector<uint8_t> info(NPC_D_HZXM_CFG_DEVINFO_LEN, 0xEE);
  NPC_F_PVM_DP_HZXM_FillDevInfo(7, 16, info.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data())), "NON");
  // The second argument, 16, lands at offset 144.
  EXPECT_EQ(RdLe32(info.data() + 144), 16u);
}

// ---------------------------------------------------------------- changes, checked with jq

TEST_F(HzxmCfgJq, MotionWriteChangesOnlyItsKeys) {
  const std::string before = xmfix::Motion(0);
  // This is the start of a path exactly as Leaves prints it, without spaces. Appending a quoted
  // key and a closing bracket gives a full map key.
  const std::string n = "[\"Detect.MotionDetect.[0]\",";
  // All flags 0: only Enable and MailEnable (and "Ret", which goes).
  _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT r = NPC_F_PVM_DP_HZXM_MotionRecord(Parse(before).tMotion);
  r.aChange.fill(0);
  r.iEnable = 0;
  r.iMailEnable = 1;
  // The level is changed while its flag is 0, so its absence from the expected set proves that the
  // flag holds it back.
  r.iLevel = 6;
  std::string after;
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_MOTION_DETECT(before.c_str(), r, &after));
  EXPECT_EQ(Diff(before, after),
            (std::set<std::string>{"[\"Ret\"]", n + "\"Enable\"]", n + "\"EventHandler\",\"MailEnable\"]"}));

  // Level, region and time sections: 1 + 32 + 42 more, every other key kept.
  r.aChange = {1, 1, 0, 0, 0, 0, 1};
  // Only the number is changed, not aRegionText[31]. The write must format its text from the
  // number, or the new value would be lost.
  r.aRegion[31] = 0xABCDEF01;
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_MOTION_DETECT(before.c_str(), r, &after));
  std::set<std::string> d = Diff(before, after);
  EXPECT_EQ(d.size(), 5u);  // Ret, Enable, MailEnable, Level, Region[31]; the rest were written unchanged
  EXPECT_TRUE(d.count(n + "\"Region\",31]"));
  auto leaves = Leaves(after, "m");
  EXPECT_EQ(leaves[n + "\"Region\",31]"], "\"0xABCDEF01\"");
  EXPECT_EQ(leaves[n + "\"EventHandler\",\"TimeSection\",6,5]"], "\"0 00:00:00-24:00:00\"");
  r.aSect[6][5].iEnable = 1;
  // Single digits are set on purpose: 1, 2, 3 must come out padded as 01:02:03 for the text to
  // keep its form.
  r.aSect[6][5].tStart = {1, 2, 3};
  r.aSect[6][5].tEnd = {23, 0, 0};
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_MOTION_DETECT(before.c_str(), r, &after));
  EXPECT_EQ(Leaves(after, "m2")[n + "\"EventHandler\",\"TimeSection\",6,5]"], "\"1 01:02:03-23:00:00\"");
  EXPECT_EQ(Leaves(after, "m3")[n + "\"EventHandler\",\"TipEnable\"]"], "false");
}

TEST_F(HzxmCfgJq, ProbeCameraParamAndEmailWrites) {
  const std::string probe = xmfix::Probe(0);
  auto pr = NPC_F_PVM_DP_HZXM_ProbeRecord(Parse(probe).tProbe);
  // Two of the six flags are set, and the expected set holds just the two fields altered below,
  // next to the dropped "Ret".
  pr.aChange = {1, 0, 0, 1, 0, 0};
  pr.iSensorType = 0;
  pr.iAlarmOutLatch = 9;
  std::string out;
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_PROBE(probe.c_str(), pr, &out));
  const std::string pn = "[\"Alarm.LocalAlarm.[0]\",";
  EXPECT_EQ(Diff(probe, out), (std::set<std::string>{"[\"Ret\"]", pn + "\"SensorType\"]",
                                                     pn + "\"EventHandler\",\"AlarmOutLatch\"]"}));

  const std::string cam = xmfix::CameraParam(0, "0x00000001");
  // The second member is the flip value. It goes back as eight-digit hex text, the form the
  // device's answer uses, and not as a number.
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_CAMERA_PARAM(cam.c_str(), {0, 0}, &out));
  EXPECT_EQ(Diff(cam, out), (std::set<std::string>{"[\"Ret\"]", "[\"Camera.Param.[0]\",\"PictureFlip\"]"}));
  EXPECT_EQ(Leaves(out, "c")["[\"Camera.Param.[0]\",\"PictureFlip\"]"], "\"0x00000000\"");

  // E-mail with enable 0 changes only "Enable".
  const std::string mail = xmfix::Email();
  auto er = NPC_F_PVM_DP_HZXM_EmailRecord(Parse(mail).tEmail);
  er.iEnable = 0;
  // Changed while e-mail is disabled, so the comparison below shows that the password is left
  // alone in that case.
  er.sPassword = "other";
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_EMAIL(mail.c_str(), er, &out));
  EXPECT_EQ(Diff(mail, out), (std::set<std::string>{"[\"Ret\"]", "[\"NetWork.NetEmail\",\"Enable\"]"}));
  // Enabled: strings with quotes and backslashes stay valid JSON (jq reads them back).
  er.iEnable = 1;
  er.sPassword = "p\"a\\ss";
  er.sTitle = "Alarm \"front\"\n";
  er.sReceiver = "x@example.org";
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_EMAIL(mail.c_str(), er, &out));
  auto l = Leaves(out, "e");
  // Leaf values are JSON text, so the C++ literal is escaped twice: the password p"a\ss is
  // "p\"a\\ss" in the JSON.
  EXPECT_EQ(l["[\"NetWork.NetEmail\",\"MailServer\",\"Password\"]"], "\"p\\\"a\\\\ss\"");
  EXPECT_EQ(l["[\"NetWork.NetEmail\",\"Recievers\",0]"], "\"x@example.org\"");
  EXPECT_EQ(l["[\"NetWork.NetEmail\",\"Schedule\",1]"], "\"0 08:00:00-18:00:00\"");
  // This write starts again from the original mail text. "Enable" is missing from the set because
  // it was already on, and the schedule because it was written back with the same text.
  EXPECT_EQ(Diff(mail, out), (std::set<std::string>{"[\"Ret\"]", "[\"NetWork.NetEmail\",\"MailServer\",\"Password\"]",
                                                    "[\"NetWork.NetEmail\",\"Recievers\",0]",
                                                    "[\"NetWork.NetEmail\",\"Title\"]"}));
}

TEST_F(HzxmCfgJq, VideoWidgetCoverPositionsOnlyWhenBlended) {
  const std::string w = xmfix::Widget(2);
  _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE t;
  // The count decides how many channels are written, not the vector's size, which is 2 here.
  t.iNum = 1;
  t.vChannel = Parse(w).vWidget;
  t.vChannel[0].sName = "Gate \"A\"";
  t.vChannel[0].aCovers[0].bEncodeBlend = false;
  t.vChannel[0].aCovers[0].aRelativePos = {1, 2, 3, 4};  // not written: blend 0
  t.vChannel[0].aCovers[1].aRelativePos = {5, 6, 7, 8};
  t.vChannel[1].sName = "not written";                    // beyond the count
  std::vector<uint8_t> rec(_NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE::kSize);
  // Passing the table through its byte record tests the layout together with the JSON change:
  // names, blend flags and positions must survive Write and Read to reach the text.
  t.Write(rec.data());
  std::string out;
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_VideoWidget(
      w.c_str(), _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE::Read(rec.data()), &out));
  const std::string c = "[\"AVEnc.VideoWidget\",0,";
  // Cover 0 contributes only its blend flag, while cover 1, still blended, contributes all four
  // positions.
  EXPECT_EQ(Diff(w, out), (std::set<std::string>{"[\"Ret\"]", c + "\"ChannelTitle\",\"Name\"]",
                                                 c + "\"Covers\",0,\"EncodeBlend\"]", c + "\"Covers\",1,\"RelativePos\",0]",
                                                 c + "\"Covers\",1,\"RelativePos\",1]", c + "\"Covers\",1,\"RelativePos\",2]",
                                                 c + "\"Covers\",1,\"RelativePos\",3]"}));
  EXPECT_EQ(Leaves(out, "w")[c + "\"Covers\",0,\"RelativePos\",0]"], "0");
}

TEST(HzxmCfgChange, RefusedTextsAndMissingKeys) {
  _NPC_S_PVM_IMD_CFG_CAMERA_PARAM cp{0, 1};
  std::string out;
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_CAMERA_PARAM("not json", cp, &out));
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_CAMERA_PARAM("{ \"Ret\" : 100 }", cp, &out));
  // The section is named and present but has no "PictureFlip". A write replaces existing keys and
  // does not add missing ones, so it is refused.
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_CAMERA_PARAM(
      "{ \"Name\" : \"Camera.Param.[0]\", \"Camera.Param.[0]\" : { } }", cp, &out));
  _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT m;
  m.aChange.fill(1);
  // Cutting the text at 40 characters leaves unfinished JSON. It must be refused even with every
  // change flag set.
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_MOTION_DETECT(
      xmfix::Motion(0, 100, xmfix::Regions(), xmfix::Sections(7, 6)).substr(0, 40).c_str(), m, &out));
}

}  // namespace
