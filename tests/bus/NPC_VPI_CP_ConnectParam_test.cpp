// Connection-parameter texts: the parameter record's edge cases and a round
// trip through every vendor family.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_VPI_CP_ConnectParam.h"

namespace {

// Frees the record through the module's own destroy call, so a record is released even when a
// failing ASSERT leaves the test early.
struct Deleter {
  void operator()(_NPC_S_VPI_CP_PARAM_DATA* r) const { NPC_F_VPI_CP_DestroyConnectParam(r); }
};
using Record = std::unique_ptr<_NPC_S_VPI_CP_PARAM_DATA, Deleter>;
// The caller owns the result; NamesAndNullRecord is where a successful creation is asserted.
Record NewRecord() { return Record(NPC_F_VPI_CP_CreateConnectParam()); }

// Counts the ids that have a value, not the entries: a record holding DevChNo twice adds 1,
// because the lookup is by id. An empty value still counts, since it comes back as a non-null
// pointer to "".
int CountValues(_NPC_S_VPI_CP_PARAM_DATA* r) {
  int n = 0;
  // Each comparison adds 0 or 1. The loop also asks for ids that have no name, so a value stored
  // under one of those would show up in the count.
  for (int id = 0; id < NPC_D_VPI_CP_MAX_PARAM_ID_NUM; ++id) n += NPC_F_VPI_CP_GetParamValue(r, id) != nullptr;
  return n;
}

TEST(ConnParamRecord, NamesAndNullRecord) {
  Record r = NewRecord();
  ASSERT_TRUE(r);
  EXPECT_STREQ(NPC_F_VPI_CP_GetParamNameStrByParamId(r.get(), 0), "VendorId");
  EXPECT_STREQ(NPC_F_VPI_CP_GetParamNameStrByParamId(r.get(), 7), "DevStreamNo");
  EXPECT_STREQ(NPC_F_VPI_CP_GetParamNameStrByParamId(r.get(), 14), "ExtParam4");
  // Ids 15 and 50 fail for different reasons: 15 is the first id after the named ones, while 50
  // lies beyond the id range altogether.
  EXPECT_EQ(NPC_F_VPI_CP_GetParamNameStrByParamId(r.get(), 15), nullptr);
  EXPECT_EQ(NPC_F_VPI_CP_GetParamNameStrByParamId(r.get(), 50), nullptr);
  EXPECT_EQ(NPC_F_VPI_CP_GetParamNameStrByParamId(r.get(), -1), nullptr);
  // A new record gives an empty text, whereas a null record gives a null pointer (see below), so
  // callers can tell the two apart.
  EXPECT_STREQ(NPC_F_VPI_CP_GetParamStr(r.get()), "");
  EXPECT_EQ(NPC_F_VPI_CP_AddParam(nullptr, 0, "1"), 0);
  EXPECT_EQ(NPC_F_VPI_CP_ParserParamStr(nullptr, "DevIp=1"), 0);
  EXPECT_EQ(NPC_F_VPI_CP_GetParamStr(nullptr), nullptr);
  EXPECT_EQ(NPC_F_VPI_CP_GetParamValue(nullptr, 1), nullptr);
  // These two return nothing to compare; the test passes here if the calls come back without
  // crashing on null.
  NPC_F_VPI_CP_ClearParam(nullptr);
  NPC_F_VPI_CP_DestroyConnectParam(nullptr);
}

// A comma is refused because it separates the pairs in the text, and a value holding one would be
// split when parsed again. An equals sign is accepted, as the parser ends the name at the first
// one.
TEST(ConnParamRecord, AddParamRefusals) {
  struct Case {
    const char* what;
    NPC_INT id;
    const char* value;
    NPC_BOOL ok;
  } cases[] = {
      {"plain", NPC_D_VPI_CP_PARAM_ID_DevIp, "1.2.3.4", 1},
      {"empty value", NPC_D_VPI_CP_PARAM_ID_DevIp, "", 1},
      {"equals inside", NPC_D_VPI_CP_PARAM_ID_DevUserPwd, "a=b", 1},
      {"null value", NPC_D_VPI_CP_PARAM_ID_DevIp, nullptr, 0},
      {"comma", NPC_D_VPI_CP_PARAM_ID_DevUserPwd, "a,b", 0},
      {"id without name", 15, "x", 0},
      {"id above 49", 50, "x", 0},
      {"negative id", -1, "x", 0},
  };
  // Each case gets a new record, so the count below reflects this one call: 1 after an accepted
  // value, 0 after a refused one that must leave nothing behind.
  for (const Case& c : cases) {
    Record r = NewRecord();
    EXPECT_EQ(NPC_F_VPI_CP_AddParam(r.get(), c.id, c.value), c.ok) << c.what;
    EXPECT_EQ(CountValues(r.get()), c.ok ? 1 : 0) << c.what;
  }
}

// The text keeps every added pair in call order, duplicates included, while a lookup by id returns
// the earliest one. Adding DevChNo again therefore does not replace its value.
TEST(ConnParamRecord, TextFormatAndFirstValueWins) {
  Record r = NewRecord();
  ASSERT_TRUE(NPC_F_VPI_CP_AddParam(r.get(), NPC_D_VPI_CP_PARAM_ID_DevChNo, "1"));
  ASSERT_TRUE(NPC_F_VPI_CP_AddParam(r.get(), NPC_D_VPI_CP_PARAM_ID_DevIp, ""));
  ASSERT_TRUE(NPC_F_VPI_CP_AddParam(r.get(), NPC_D_VPI_CP_PARAM_ID_DevChNo, "2"));
  EXPECT_STREQ(NPC_F_VPI_CP_GetParamStr(r.get()), "DevChNo=1,DevIp=,DevChNo=2");
  EXPECT_STREQ(NPC_F_VPI_CP_GetParamValue(r.get(), NPC_D_VPI_CP_PARAM_ID_DevChNo), "1");
  // Clearing has to empty both the text and the stored values, so both are checked.
  NPC_F_VPI_CP_ClearParam(r.get());
  EXPECT_STREQ(NPC_F_VPI_CP_GetParamStr(r.get()), "");
  EXPECT_EQ(NPC_F_VPI_CP_GetParamValue(r.get(), NPC_D_VPI_CP_PARAM_ID_DevChNo), nullptr);
}

// Every case expects result 1: a malformed or unknown pair does not make the parser fail, so a
// caller has to look up the values it needs.
TEST(ConnParamRecord, ParserEdgeCases) {
  struct Case {
    const char* text;
    NPC_BOOL result;
    // Number of ids with a value, as CountValues sees them; "DevChNo=3,DevChNo=4" gives 1.
    int values;
    NPC_INT probeId;
    const char* probeValue;  // null: absent
  } cases[] = {
      {"DevIp=1.2.3.4,Foo=bar,DevPort=80", 1, 2, NPC_D_VPI_CP_PARAM_ID_DevPort, "80"},
      {"=DevIp=1.2.3.4", 1, 0, NPC_D_VPI_CP_PARAM_ID_DevIp, nullptr},
      {"", 1, 0, NPC_D_VPI_CP_PARAM_ID_DevIp, nullptr},
      {"DevIp", 1, 0, NPC_D_VPI_CP_PARAM_ID_DevIp, nullptr},
      {"DevChNo=3,DevChNo=4", 1, 1, NPC_D_VPI_CP_PARAM_ID_DevChNo, "3"},
      {"DevUserPwd=a=b,DevChNo=1", 1, 2, NPC_D_VPI_CP_PARAM_ID_DevUserPwd, "a=b"},
      {"devip=1.2.3.4", 1, 0, NPC_D_VPI_CP_PARAM_ID_DevIp, nullptr},  // names are case-sensitive
      {"DevIp=,DevPort=1", 1, 2, NPC_D_VPI_CP_PARAM_ID_DevIp, ""},
      {"DevIp=1.2.3.4,", 1, 1, NPC_D_VPI_CP_PARAM_ID_DevIp, "1.2.3.4"},
      {"DevIp=1,,DevPort=2", 1, 1, NPC_D_VPI_CP_PARAM_ID_DevPort, nullptr},  // empty pair: "," then "=" first
  };
  for (const Case& c : cases) {
    Record r = NewRecord();
    EXPECT_EQ(NPC_F_VPI_CP_ParserParamStr(r.get(), c.text), c.result) << c.text;
    EXPECT_EQ(CountValues(r.get()), c.values) << c.text;
    // The pointer is looked at before any string compare, because "DevIp=" must give an empty
    // string and a missing DevIp must give null.
    const char* v = NPC_F_VPI_CP_GetParamValue(r.get(), c.probeId);
    if (c.probeValue) {
      // A failure here ends the whole test, so the remaining cases of the table are not run.
      ASSERT_NE(v, nullptr) << c.text;
      EXPECT_STREQ(v, c.probeValue) << c.text;
    } else {
      EXPECT_EQ(v, nullptr) << c.text;
    }
  }
}

// The parser and AddParam treat long values differently: the parser drops the pair, while AddParam
// keeps the full text and stores a shortened value.
TEST(ConnParamRecord, ValueLengthLimits) {
  Record r = NewRecord();
  std::string v511(511, 'a');
  ASSERT_TRUE(NPC_F_VPI_CP_ParserParamStr(r.get(), ("DevUserName=" + v511).c_str()));
  EXPECT_EQ(std::string(NPC_F_VPI_CP_GetParamValue(r.get(), NPC_D_VPI_CP_PARAM_ID_DevUserName)), v511);

  // A 512-character value is skipped by the parser.
  Record r2 = NewRecord();
  // The short pair after the long one shows that the parser skips just the offending pair and
  // carries on with the rest.
  std::string text = "DevUserName=" + std::string(512, 'b') + ",DevChNo=1";
  ASSERT_TRUE(NPC_F_VPI_CP_ParserParamStr(r2.get(), text.c_str()));
  EXPECT_EQ(NPC_F_VPI_CP_GetParamValue(r2.get(), NPC_D_VPI_CP_PARAM_ID_DevUserName), nullptr);
  EXPECT_STREQ(NPC_F_VPI_CP_GetParamValue(r2.get(), NPC_D_VPI_CP_PARAM_ID_DevChNo), "1");

  // A name of 64 characters is skipped too.
  Record r3 = NewRecord();
  // The one value counted is DevChNo, read after the skipped pair.
  ASSERT_TRUE(NPC_F_VPI_CP_ParserParamStr(r3.get(), (std::string(64, 'N') + "=1,DevChNo=2").c_str()));
  EXPECT_EQ(CountValues(r3.get()), 1);

  // AddParam with 600 characters: the text has all of them, the entry 511.
  Record r4 = NewRecord();
  std::string v600(600, 'c');
  // 600 characters pass the room check of the text, which allows 1024 - 0 - 32 = 992 in an empty
  // record. Text and lookup then disagree about the value.
  ASSERT_TRUE(NPC_F_VPI_CP_AddParam(r4.get(), NPC_D_VPI_CP_PARAM_ID_DevUserPwd, v600.c_str()));
  EXPECT_EQ(std::string(NPC_F_VPI_CP_GetParamStr(r4.get())), "DevUserPwd=" + v600);
  EXPECT_EQ(std::strlen(NPC_F_VPI_CP_GetParamValue(r4.get(), NPC_D_VPI_CP_PARAM_ID_DevUserPwd)), 511u);
}

TEST(ConnParamRecord, CapacityLimits) {
  // The 51st value is refused.
  Record r = NewRecord();
  // Repeats of one id each use up an entry. Fifty pairs of 9 characters and 49 commas make 499
  // characters, far from the text limit, so the refusal below comes from the entry count.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(NPC_F_VPI_CP_AddParam(r.get(), NPC_D_VPI_CP_PARAM_ID_DevChNo, "1"));
  EXPECT_FALSE(NPC_F_VPI_CP_AddParam(r.get(), NPC_D_VPI_CP_PARAM_ID_DevChNo, "1"));

  // A value must leave 32 characters of room beyond it in the 1024-byte text.
  Record t = NewRecord();
  std::string big(500, 'x');
  // The name and its equals sign take 12 characters, and 12 + 500 = 512.
  ASSERT_TRUE(NPC_F_VPI_CP_AddParam(t.get(), NPC_D_VPI_CP_PARAM_ID_DevUserName, big.c_str()));  // 512 chars
  size_t len = std::strlen(NPC_F_VPI_CP_GetParamStr(t.get()));
  ASSERT_EQ(len, 512u);
  // 1024 - 512 - 32 = 480 characters. The reserve of 32 has to cover the comma, the name, the
  // equals sign and the terminator: 512 + 1 + 11 + 480 = 1004 in the final text.
  std::string fits(1024 - len - 32, 'y');      // exactly the room
  std::string tooBig(1024 - len - 31, 'y');
  // The value of 481 characters goes first, so that the accepted one afterwards also proves the
  // refusal used up no room.
  EXPECT_FALSE(NPC_F_VPI_CP_AddParam(t.get(), NPC_D_VPI_CP_PARAM_ID_DevUserPwd, tooBig.c_str()));
  EXPECT_EQ(CountValues(t.get()), 1);  // the refused entry is removed again
  EXPECT_TRUE(NPC_F_VPI_CP_AddParam(t.get(), NPC_D_VPI_CP_PARAM_ID_DevUserPwd, fits.c_str()));
  EXPECT_LE(std::strlen(NPC_F_VPI_CP_GetParamStr(t.get())), 1023u);
}

TEST(ConnParamRecord, ValueGetters) {
  Record r = NewRecord();
  ASSERT_TRUE(NPC_F_VPI_CP_ParserParamStr(r.get(), "DevPort=70000,DevChNo=abc,DevIp=192.168.100.200,"
                                                   "DevStreamNo=-3,ExtParam1=99999999999"));
  NPC_USHORT port = 0;
  // 70000 - 65536 = 4464: the number is cut to the type, not refused, and the call still reports
  // success.
  ASSERT_TRUE(NPC_F_VPI_CP_GetParamValueByUShort(r.get(), NPC_D_VPI_CP_PARAM_ID_DevPort, &port));
  EXPECT_EQ(port, 4464);  // the low 16 bits
  // Starts at 7 so that the 0 expected next must have been written by the getter.
  NPC_INT n = 7;
  // The return value says that the parameter is present, not that it holds a number.
  ASSERT_TRUE(NPC_F_VPI_CP_GetParamValueByInt(r.get(), NPC_D_VPI_CP_PARAM_ID_DevChNo, &n));
  EXPECT_EQ(n, 0);  // no number
  ASSERT_TRUE(NPC_F_VPI_CP_GetParamValueByInt(r.get(), NPC_D_VPI_CP_PARAM_ID_DevStreamNo, &n));
  EXPECT_EQ(n, -3);
  ASSERT_TRUE(NPC_F_VPI_CP_GetParamValueByInt(r.get(), NPC_D_VPI_CP_PARAM_ID_ExtParam1, &n));
  // 99999999999 - 23 * 4294967296 = 1215752191, which fits a signed 32-bit integer.
  EXPECT_EQ(n, NPC_INT(uint32_t(99999999999LL)));  // wraps as the C library's atoi does here
  // DevUserName is not in the text, and absence is what makes the numeric getter return false.
  EXPECT_FALSE(NPC_F_VPI_CP_GetParamValueByInt(r.get(), NPC_D_VPI_CP_PARAM_ID_DevUserName, &n));

  char buf[8];
  // With a length of 8, seven characters and the terminator are written, so the result is always a
  // terminated string.
  ASSERT_TRUE(NPC_F_VPI_CP_GetParamValue(r.get(), NPC_D_VPI_CP_PARAM_ID_DevIp, sizeof buf, buf));
  EXPECT_STREQ(buf, "192.168");  // cut to length - 1
  char whole[512];
  // Length 0 means no cutting, so the buffer must hold the longest stored value, 511 characters
  // and a terminator.
  ASSERT_TRUE(NPC_F_VPI_CP_GetParamValue(r.get(), NPC_D_VPI_CP_PARAM_ID_DevIp, 0, whole));
  EXPECT_STREQ(whole, "192.168.100.200");
  EXPECT_FALSE(NPC_F_VPI_CP_GetParamValue(r.get(), NPC_D_VPI_CP_PARAM_ID_DevUserName, 8, buf));
}

// ---- Families ------------------------------------------------------------

TEST(ConnParamFamilies, P2PGeneralEdgeCases) {
  // The setters are given no buffer size, so the caller must provide enough room; 1024 matches the
  // text limit of the record.
  char text[1024];
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 1009, "ABC", "", 0, "u", "p", 1, 0));
  EXPECT_STREQ(text,
               "VendorId=1009,DevId=ABC,DevIp=,DevPort=0,DevUserName=u,DevUserPwd=p,DevChNo=1,"
               "DevStreamNo=0");

  // The starting values differ from the expected ones, for example stream 9 against 0 and port 1
  // against 0, so an output left unwritten would be noticed.
  NPC_INT vendor = 0, ch = 0, stream = 9;
  char id[32], ip[64], user[32], pwd[32];
  NPC_USHORT port = 1;
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &vendor, id, sizeof id, ip, sizeof ip,
                                                        &port, user, sizeof user, pwd, sizeof pwd,
                                                        &ch, &stream));
  EXPECT_EQ(vendor, 1009);
  EXPECT_STREQ(id, "ABC");
  EXPECT_STREQ(ip, "");
  EXPECT_EQ(port, 0);
  EXPECT_STREQ(user, "u");
  EXPECT_STREQ(pwd, "p");
  EXPECT_EQ(ch, 1);
  EXPECT_EQ(stream, 0);

  // Without DevId and DevStreamNo it still reads, with their defaults.
  std::strcpy(id, "junk");
  // Stale contents in id and stream show that the defaults overwrite the outputs when a pair is
  // missing.
  stream = 5;
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(
      "VendorId=1009,DevIp=1.2.3.4,DevPort=80,DevUserName=u,DevUserPwd=p,DevChNo=2", &vendor, id,
      sizeof id, ip, sizeof ip, &port, user, sizeof user, pwd, sizeof pwd, &ch, &stream));
  EXPECT_STREQ(id, "");
  EXPECT_EQ(stream, 0);
  // Without DevChNo it fails.
  EXPECT_FALSE(NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(
      "VendorId=1009,DevIp=1.2.3.4,DevPort=80,DevUserName=u,DevUserPwd=p", &vendor, id, sizeof id,
      ip, sizeof ip, &port, user, sizeof user, pwd, sizeof pwd, &ch, &stream));

  // A password with a comma, or a null text, cannot be written; the buffer stays untouched.
  std::strcpy(text, "untouched");
  // Filling the buffer beforehand shows that a refused call writes nothing, not even part of the
  // text.
  EXPECT_FALSE(NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 1009, "ABC", "", 0, "u", "p,q", 1, 0));
  EXPECT_FALSE(NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 1009, nullptr, "", 0, "u", "p", 1, 0));
  EXPECT_STREQ(text, "untouched");
  // A value the getter could not read back (over 511 characters) is refused.
  std::string longPwd(512, 'p');
  // Stricter than AddParam, which accepts an overlong value and shortens the stored copy.
  EXPECT_FALSE(NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 1009, "ABC", "", 0, "u",
                                                         longPwd.c_str(), 1, 0));
  EXPECT_STREQ(text, "untouched");
}

TEST(ConnParamFamilies, KovpExDefaultsAndEpmyNullAddress) {
  char id[32], user[32] = "x", pwd[32];
  NPC_INT ch = 0, stream = 4;
  // The text has neither DevUserName nor DevStreamNo; the preset "x" and 4 must give way to the
  // defaults.
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_KOVP_GetConnParamEx("VendorId=1008,DevId=K1,DevUserPwd=s,DevChNo=3",
                                                    id, user, pwd, &ch, &stream));
  EXPECT_STREQ(user, "admin");
  EXPECT_EQ(stream, 0);

  char text[1024];
  // A null address is written as an empty DevIp, but a null device id, tried below, is refused.
  // The arguments also follow another order than the text, where the three ExtParam pairs come
  // last.
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_EPMY_SetConnParam(text, "EP1", 1, nullptr, 80, 2, 9000));
  EXPECT_STREQ(text, "VendorId=1010,DevId=EP1,DevIp=,DevPort=80,ExtParam1=1,ExtParam2=2,ExtParam3=9000");
  EXPECT_FALSE(NPC_F_MPI_MON_VCP_EPMY_SetConnParam(text, nullptr, 1, "1.2.3.4", 80, 2, 9000));
}

// One round trip per family: the setter's text and what the getter reads back.
TEST(ConnParamFamilies, RoundTripEveryFamily) {
  // The buffer and the outputs are shared by all the families, so each getter must run before the
  // next setter replaces the text. Changing ports and channels from family to family keeps a
  // leftover value from passing as a fresh one.
  char text[1024];
  NPC_INT vendor = 0, ch = 0, stream = 0, n = 0, e1 = 0, e2 = 0;
  NPC_USHORT port = 0, e3 = 0;
  char id[64], ip[64], user[64], pwd[64];

  // The General setters take the vendor id as an argument; the family setters further down write
  // their own fixed id.
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_General_SetConnParamEx(text, 2060, "10.0.0.9", 34567, "admin", "pw", 4, 1));
  EXPECT_STREQ(text, "VendorId=2060,DevIp=10.0.0.9,DevPort=34567,DevUserName=admin,DevUserPwd=pw,"
                     "DevChNo=4,DevStreamNo=1");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_General_GetConnParamEx(text, &vendor, ip, 64, &port, user, 64, pwd, 64,
                                                       &ch, &stream));
  EXPECT_EQ(vendor, 2060);
  EXPECT_EQ(port, 34567);
  EXPECT_EQ(stream, 1);
  // The stream output is optional: a null pointer is accepted even though the text has a
  // DevStreamNo.
  EXPECT_TRUE(NPC_F_MPI_MON_VCP_General_GetConnParamEx(text, &vendor, ip, 64, &port, user, 64, pwd, 64,
                                                       &ch, nullptr));

  // Without Ex there is no DevStreamNo pair, and the address may be a host name.
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_General_SetConnParam(text, 2020, "h.example", 37777, "u", "p", 2));
  EXPECT_STREQ(text, "VendorId=2020,DevIp=h.example,DevPort=37777,DevUserName=u,DevUserPwd=p,DevChNo=2");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_General_GetConnParam(text, &vendor, ip, 64, &port, user, 64, pwd, 64, &ch));
  EXPECT_STREQ(ip, "h.example");

  // This family's device id is a number, written as decimal text and read back into an integer.
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_OWSP_SetConnParam(text, 123456, 7));
  EXPECT_STREQ(text, "VendorId=1004,DevId=123456,DevChNo=7");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_OWSP_GetConnParam(text, &n, &ch));
  EXPECT_EQ(n, 123456);
  EXPECT_EQ(ch, 7);

  ASSERT_TRUE(NPC_F_MPI_MON_VCP_KOVP_SetConnParamEx(text, "KV9", "root", "pw", 1, 2));
  EXPECT_STREQ(text, "VendorId=1008,DevId=KV9,DevUserName=root,DevUserPwd=pw,DevChNo=1,DevStreamNo=2");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_KOVP_GetConnParamEx(text, id, user, pwd, &ch, &stream));
  EXPECT_STREQ(user, "root");
  EXPECT_EQ(stream, 2);

  ASSERT_TRUE(NPC_F_MPI_MON_VCP_EPMY_SetConnParam(text, "EP1", 1, "192.168.0.10", 80, 2, 9000));
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_EPMY_GetConnParam(text, id, &e1, ip, &port, &e2, &e3));
  EXPECT_STREQ(id, "EP1");
  EXPECT_STREQ(ip, "192.168.0.10");
  EXPECT_EQ(e1, 1);
  EXPECT_EQ(e2, 2);
  EXPECT_EQ(e3, 9000);

  // The short form carries no user name; its text is the kind for which the Ex getter supplies
  // "admin".
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_KOVP_SetConnParam(text, "KV1", "pw", 3));
  EXPECT_STREQ(text, "VendorId=1008,DevId=KV1,DevUserPwd=pw,DevChNo=3");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_KOVP_GetConnParam(text, id, pwd, &ch));
  EXPECT_EQ(ch, 3);

  ASSERT_TRUE(NPC_F_MPI_MON_VCP_VXSP_SetConnParam(text, "1.1.1.1", 80, "u", "p", 1));
  EXPECT_STREQ(text, "VendorId=1005,DevIp=1.1.1.1,DevPort=80,DevUserName=u,DevUserPwd=p,DevChNo=1");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_VXSP_GetConnParam(text, ip, 64, &port, user, 64, pwd, 64, &ch));

  // Unlike the getter above, this one takes no buffer lengths, so the caller has to know the sizes
  // it writes to.
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_CDSB_SetConnParam(text, "2.2.2.2", 81, "u", "p", 2));
  EXPECT_STREQ(text, "VendorId=2080,DevIp=2.2.2.2,DevPort=81,DevUserName=u,DevUserPwd=p,DevChNo=2");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_CDSB_GetConnParam(text, ip, &port, user, pwd, &ch));
  EXPECT_EQ(port, 81);

  ASSERT_TRUE(NPC_F_MPI_MON_VCP_TBQS_SetConnParam(text, "3.3.3.3", 82, "u", "p", 3));
  EXPECT_STREQ(text, "VendorId=1007,DevIp=3.3.3.3,DevPort=82,DevUserName=u,DevUserPwd=p,DevChNo=3");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_TBQS_GetConnParam(text, ip, &port, user, pwd, &ch));

  ASSERT_TRUE(NPC_F_MPI_MON_VCP_FCAM_SetConnParam(text, "4.4.4.4", 5));
  EXPECT_STREQ(text, "VendorId=1006,DevIp=4.4.4.4,DevChNo=5");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_FCAM_GetConnParam(text, ip, &ch));
  EXPECT_EQ(ch, 5);

  // DevId comes last here, after DevChNo, and the exact text compare pins that order.
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_SHTL_SetConnParam(text, "5.5.5.5", 83, "u", "p", 6, "SH1"));
  EXPECT_STREQ(text, "VendorId=2110,DevIp=5.5.5.5,DevPort=83,DevUserName=u,DevUserPwd=p,DevChNo=6,DevId=SH1");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_SHTL_GetConnParam(text, ip, &port, user, pwd, &ch, id));
  EXPECT_STREQ(id, "SH1");

  ASSERT_TRUE(NPC_F_MPI_MON_VCP_VXPU_SetConnParam(text, "VX1", 8));
  EXPECT_STREQ(text, "VendorId=2011,DevId=VX1,DevChNo=8");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_VXPU_GetConnParam(text, id, &ch));
  EXPECT_EQ(ch, 8);

  ASSERT_TRUE(NPC_F_MPI_MON_VCP_SZLC_SetConnParam(text, "SZ1", 9));
  EXPECT_STREQ(text, "VendorId=2120,DevId=SZ1,DevChNo=9");
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_SZLC_GetConnParam(text, id, &ch));
  EXPECT_EQ(ch, 9);
}

TEST(ConnParamFamilies, FixedLengthsCutStrings) {
  // The EPMY getter is given no lengths, so these sizes are part of its contract: 40 characters
  // are cut to 31 and 30 to 15, each leaving one byte for the terminator.
  char id[32], ip[16];
  NPC_INT e1, e2;
  NPC_USHORT port, e3;
  std::string text = "DevId=" + std::string(40, 'I') + ",DevIp=" + std::string(30, '9') +
                     ",DevPort=1,ExtParam1=1,ExtParam2=2,ExtParam3=65537";
  // The text has no VendorId, so this getter does not depend on one.
  ASSERT_TRUE(NPC_F_MPI_MON_VCP_EPMY_GetConnParam(text.c_str(), id, &e1, ip, &port, &e2, &e3));
  EXPECT_EQ(std::strlen(id), 31u);
  EXPECT_EQ(std::strlen(ip), 15u);
  EXPECT_EQ(e3, 1);  // low 16 bits
  // A device id alone is not enough; with the other pairs missing the getter fails, as it does for
  // a null text.
  EXPECT_FALSE(NPC_F_MPI_MON_VCP_EPMY_GetConnParam("DevId=x", id, &e1, ip, &port, &e2, &e3));
  EXPECT_FALSE(NPC_F_MPI_MON_VCP_EPMY_GetConnParam(nullptr, id, &e1, ip, &port, &e2, &e3));
}

}  // namespace
