// The records the bridge reads from the library, checked against the
// library's own definitions: sizes, and the offsets the bridge relies on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "bridge/VXSModelItems.h"
#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"
#include "npc/net/NPC_MPI_MON_SearchDev.h"

namespace {

// Builds the value byte by byte, lowest byte first, so the result depends neither on the host's
// byte order nor on the alignment of p: 44 33 22 11 reads as 0x11223344. Each byte is widened to
// uint32_t before its shift, since a byte of 0x80 or more shifted by 24 would not fit a signed
// int.
uint32_t Rd32(const NPC_BYTE* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

TEST(VXSRecords, DeviceNodeImageIs268BytesWithTheFieldsWhereTheBridgeReadsThem) {
  EXPECT_EQ(NPC_D_MPI_MON_DEV_NODE_SIZE, 268u);
  _NPC_S_MPI_MON_DEV_NODE n;
  // The values differ from field to field and mostly from byte to byte, so a swapped pair of
  // fields or a reversed byte order fails an expectation below.
  n.dwNodeId = 0x11223344;
  n.dwParentNodeId = 0x55667788;
  n.dwNodeType = 2;
  n.ucNodeKind = 0x9A;
  n.usVendorId = 0xBCDE;
  std::strcpy(n.sNodeName, "name");
  std::strcpy(n.sDevId, "dev");
  n.ucIfPtz = 1;
  n.ucIfVocTalk = 2;
  n.ucIfLongLat = 3;
  n.ucOnline = 4;
  n.ucRecording = 5;
  n.ucArming = 6;
  n.iLongitude = -2;
  n.iLatitude = 0x01020304;
  n.ucPopedom[0] = 0xE1;
  n.ucPopedom[63] = 0xE2;
  n.iPopedomNum = 64;
  n.dwPromptId = 0xCAFEBABE;
  // Four spare bytes follow the image, and the whole buffer starts as 0x5A: b[268] must keep that
  // value, and a checked field the encoder skipped would show the fill instead of a plausible
  // zero.
  NPC_BYTE b[268 + 4];
  std::memset(b, 0x5A, sizeof b);
  NPC_F_MPI_MON_DevNode_Encode(n, b);
  EXPECT_EQ(Rd32(b + 0), 0x11223344u);
  EXPECT_EQ(Rd32(b + 4), 0x55667788u);
  EXPECT_EQ(Rd32(b + 8), 2u);
  EXPECT_EQ(b[12], 0x9A);
  EXPECT_EQ(b[14] | b[15] << 8, 0xBCDE);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 17), "name");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 145), "dev");
  // The six one-byte flags were set to 1 to 6 in order, so byte 177 + i must hold i + 1; two
  // exchanged flags would fail.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b[177 + i], i + 1);
  EXPECT_EQ(Rd32(b + 188), uint32_t(-2));
  EXPECT_EQ(Rd32(b + 192), 0x01020304u);
  // First and last entries of the 64-byte array: 196 + 63 = 259, which puts the count right behind
  // it at 260.
  EXPECT_EQ(b[196], 0xE1);
  EXPECT_EQ(b[259], 0xE2);
  EXPECT_EQ(Rd32(b + 260), 64u);
  EXPECT_EQ(Rd32(b + 264), 0xCAFEBABEu);
  EXPECT_EQ(b[268], 0x5A) << "the encoder writes past 268 bytes";
}

TEST(VXSRecords, PushRecordIs1028BytesWithTheTypeFirst) {
  EXPECT_EQ(sizeof(_NPC_S_MPI_MON_PUSH_MSG), 1028u);
  _NPC_S_MPI_MON_PUSH_MSG m;
  m.SetType(NPC_D_MPI_MON_PUSH_TYPE_NODE_UPDATE);
  // The first argument is a byte offset, not the type, though both are 4 here: the value 1 lands
  // in bytes 4 to 7, behind the type.
  m.SetU32(4, 1);
  EXPECT_EQ(Rd32(m.bytes), 4u);
  EXPECT_EQ(Rd32(m.bytes + 4), 1u);
  EXPECT_EQ(m.Type(), 4u);
  EXPECT_EQ(NPC_D_MPI_MON_PUSH_TYPE_NODE_DELETE, 5u);
  // A node record after the change kind fits the payload.
  EXPECT_LE(8 + NPC_D_MPI_MON_DEV_NODE_SIZE, sizeof m.bytes);
}

TEST(VXSRecords, RecordFileIs172Bytes) {
  using R = _NPC_S_MPI_MON_REC_FILE;
  EXPECT_EQ(sizeof(R), 172u);
  EXPECT_EQ(offsetof(R, sFileName), 0u);
  EXPECT_EQ(offsetof(R, dwFileSize), 128u);
  EXPECT_EQ(offsetof(R, dwFileType), 132u);
  EXPECT_EQ(offsetof(R, tStartTime), 136u);
  // 136 plus the 12 bytes of one date-time; a change to that struct's size moves this field and
  // those after it.
  EXPECT_EQ(offsetof(R, tEndTime), 148u);
  EXPECT_EQ(offsetof(R, dwRecLenSec), 160u);
  EXPECT_EQ(offsetof(R, usFileParam2), 166u);
  EXPECT_EQ(offsetof(R, dwFileParam3), 168u);
  using T = _NPC_S_TD_DATE_TIME;
  EXPECT_EQ(sizeof(T), 12u);
  EXPECT_EQ(offsetof(T, usMonth), 2u);
  EXPECT_EQ(offsetof(T, ucDay), 4u);
  EXPECT_EQ(offsetof(T, ucSecond), 7u);
  EXPECT_EQ(offsetof(T, iMinSecond), 8u);
}

TEST(VXSRecords, SearchRecordIs896BytesWithFiveAdaptersOf104) {
  using D = _NPC_S_MPI_MON_SEARCH_DEV_DATA;
  using A = _NPC_S_MPI_MON_SEARCH_ADAPTER;
  // The adapters fill the tail exactly: 376 + 5 * 104 = 896.
  EXPECT_EQ(sizeof(D), 896u);
  EXPECT_EQ(sizeof(A), 104u);
  struct Field {
    const char* name;
    size_t offset, expect;
  } fields[] = {
      {"dwVendorId", offsetof(D, dwVendorId), 4},
      {"sDevModel", offsetof(D, sDevModel), 8},
      {"sZVDevModel", offsetof(D, sZVDevModel), 40},
      {"sDevName", offsetof(D, sDevName), 88},
      {"sDevId", offsetof(D, sDevId), 120},
      {"sDevUserName", offsetof(D, sDevUserName), 152},
      {"bIfSetPwd", offsetof(D, bIfSetPwd), 184},
      {"sCloudServerAddr", offsetof(D, sCloudServerAddr), 188},
      {"usCloudServerPort", offsetof(D, usCloudServerPort), 252},
      {"usChNum", offsetof(D, usChNum), 272},
      {"iDevIdType", offsetof(D, iDevIdType), 348},
      {"bIfAllowSetIpaddr", offsetof(D, bIfAllowSetIpaddr), 352},
      {"bIfEnableDhcp", offsetof(D, bIfEnableDhcp), 356},
      {"iAdapterNum", offsetof(D, iAdapterNum), 372},
      {"adapters", offsetof(D, adapters), 376},
      {"sAdapterMac", offsetof(A, sAdapterMac), 32},
      {"sIpaddr", offsetof(A, sIpaddr), 52},
      {"sNetmask", offsetof(A, sNetmask), 68},
      {"sGateway", offsetof(A, sGateway), 84},
  };
  // Offsets taken from A count from the start of one adapter, so the second adapter's sGateway
  // lies at 376 + 104 + 84 = 564 in the record. The name is printed on failure because the loop
  // shares one expectation.
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expect) << f.name;
  EXPECT_EQ(NPC_D_MPI_MON_SEARCH_MAX_ADAPTER, 5);
}

TEST(VXSRecords, LoginImagesAre844And72Bytes) {
  EXPECT_EQ(NPC_D_MPI_MON_LOGIN_IN_SIZE, 844u);
  EXPECT_EQ(NPC_D_MPI_MON_LOGIN_OUT_SIZE, 72u);
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
  out.dwAllPopedom = 0xA1B2C3D4;
  out.ucPopedom[0] = 7;
  out.ucPopedom[63] = 8;
  // The count is 2 although entry 63 is set: the encoder must write all 64 entries whatever the
  // count says.
  out.iPopedomNum = 2;
  NPC_BYTE b[72];
  NPC_F_MPI_MON_LoginOut_Encode(out, b);
  EXPECT_EQ(Rd32(b), 0xA1B2C3D4u);
  EXPECT_EQ(b[4], 7);
  EXPECT_EQ(b[67], 8);
  EXPECT_EQ(Rd32(b + 68), 2u);
}

TEST(VXSRecords, FileOrderHeadIs80Bytes) {
  EXPECT_EQ(NPC_D_MPI_MON_FILE_OP_HEAD_SIZE, 80u);
  _NPC_S_MPI_MON_FILE_OP_ORDER o;
  o.iOp = 3;
  o.dwRequId = 0x0A0B0C0D;
  std::strcpy(o.sFileName, "npc_mpi_mon_v5_config.dat");
  o.dwResult = 1;
  o.dwDataLen = 1356;
  NPC_BYTE b[80 + 1];
  // Guard byte just behind the 80-byte head, set before encoding. dwDataLen is only a number in
  // the head, so a length of 1356 must not make the encoder write further.
  b[80] = 0x77;
  NPC_F_MPI_MON_FileOpOrder_Encode(o, b);
  EXPECT_EQ(Rd32(b), 3u);
  EXPECT_EQ(Rd32(b + 4), 0x0A0B0C0Du);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 8), "npc_mpi_mon_v5_config.dat");
  EXPECT_EQ(Rd32(b + 72), 1u);
  EXPECT_EQ(Rd32(b + 76), 1356u);
  EXPECT_EQ(b[80], 0x77);
}
