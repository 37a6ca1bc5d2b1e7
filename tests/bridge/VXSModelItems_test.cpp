// Model items made from the library's records: one conversion table per
// record from byte images, the copy and identity rules of tree nodes, and
// the derived texts.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/VXSModelItems.h"
#include "tests/bridge/BridgeFixtures.h"

using bridge_test::Bytes;

namespace {

// Every field of the node record set to a value of its own.
Bytes FullNode() {
  // The image is 268 bytes, the last field being the word at 264. The gaps at 13, 16 and 183 to
  // 187 hold non-zero filler, so a field read at a wrong offset shows up as a wrong value instead
  // of a harmless zero.
  Bytes b(268);
  b.u32(0, 0x01020304).u32(4, 77).u32(8, 3).u8(12, 0xF6).u8(13, 0xAA).u16(14, 2060).u8(16, 0xBB);
  b.text(17, "Hall 东门").text(145, "ZV12345678");
  b.u8(177, 1).u8(178, 0).u8(179, 1).u8(180, 1).u8(181, 0).u8(182, 1);
  for (int i = 183; i < 188; ++i) b.u8(i, 0xCC);
  b.u32(188, uint32_t(-120)).u32(192, 4500);
  // The table holds 100 to 163 in bytes 196 to 259, but the count at 260 is 3, so only 100, 101
  // and 102 may reach the item.
  for (int i = 0; i < 64; ++i) b.u8(196 + i, uint8_t(100 + i));
  b.u32(260, 3).u32(264, 9);
  return b;
}

// Goes through the library's decoder and then the item's conversion, so a wrong offset in either
// makes the tests fail.
VXSDevNodeRef NodeFrom(const Bytes& b) {
  _NPC_S_MPI_MON_DEV_NODE n;
  NPC_F_MPI_MON_DevNode_Decode(b.data(), &n);
  return VXSDevNodeItem::initWithNPCDevNode(n);
}

}  // namespace

TEST(VXSModelItems, NodeFromRecordFieldByField) {
  VXSDevNodeRef n = NodeFrom(FullNode());
  EXPECT_EQ(n->nodeId, 0x01020304u);
  EXPECT_EQ(n->parentNodeId, 77u);
  EXPECT_EQ(n->nodeType, 3);
  // The byte 0xF6 is 246 unsigned, and 246 - 256 = -10 when read as signed.
  EXPECT_EQ(n->nodeKind, int8_t(-10));
  EXPECT_EQ(n->iVendorId, 2060);
  EXPECT_EQ(n->nodeName, "Hall 东门");
  EXPECT_EQ(n->devId, "ZV12345678");
  EXPECT_TRUE(n->ifPtz);
  EXPECT_FALSE(n->ifVocTalk);
  EXPECT_TRUE(n->ifLongLat);
  EXPECT_TRUE(n->ifOnline);
  EXPECT_FALSE(n->ifRecording);
  EXPECT_TRUE(n->ifArming);
  EXPECT_EQ(n->longitude, -120);
  EXPECT_EQ(n->latitude, 4500);
  EXPECT_EQ(n->devPopTable, (std::vector<uint8_t>{100, 101, 102}));
  EXPECT_EQ(n->promptId, 9);
  // A node made from a record has an empty child array, while a newly constructed item has none at
  // all.
  ASSERT_TRUE(n->childNodes);
  EXPECT_TRUE(n->childNodes->empty());
  // The connection fields are those of a new item.
  EXPECT_EQ(n->iChannel, 0);
  EXPECT_EQ(n->iStream, 1);
  EXPECT_TRUE(n->sAddress.empty());
}

TEST(VXSModelItems, PopedomCountIsBoundedByTheRecord) {
  // The count comes from the record and can be anything. Negative values give no entries and large
  // ones stop at 64, the size of the table; entry 65 would already be taken from the count field
  // behind it.
  struct Case {
    int32_t count;
    size_t expect;
  } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {64, 64}, {65, 64}, {0x7FFFFFFF, 64}};
  for (const Case& c : cases) {
    Bytes b = FullNode();
    b.u32(260, uint32_t(c.count));
    EXPECT_EQ(NodeFrom(b)->devPopTable.size(), c.expect) << "count " << c.count;
  }
}

TEST(VXSModelItems, NodeNameFillingItsFieldIsReadWithoutOverrun) {
  Bytes b(268);
  // 128 characters fill bytes 17 to 144 with no room for a terminator, and the id starts right
  // behind them. A reader that looked only for a zero byte would run on into the id.
  b.text(17, std::string(128, 'n')).text(145, std::string(32, 'd'));
  VXSDevNodeRef n = NodeFrom(b);
  // Only the upper limit is fixed; whether the last character of a full field is kept is left
  // open.
  EXPECT_LE(n->nodeName.size(), 128u);
  EXPECT_LE(n->devId.size(), 32u);
}

TEST(VXSModelItems, NewNodeHasAllBitsIdsAndDefaults) {
  VXSDevNodeItem n;
  EXPECT_EQ(n.nodeId, 0xFFFFFFFFu);
  EXPECT_EQ(n.parentNodeId, 0xFFFFFFFFu);
  EXPECT_EQ(n.iStream, 1);
  EXPECT_EQ(n.iChannel, 0);
  // There is no child array yet, so code that adds children to a new item has to create one first.
  EXPECT_FALSE(n.childNodes);
}

TEST(VXSModelItems, CopyKeepsTreeFieldsAndSharesChildrenButNotTheirArray) {
  VXSDevNodeRef src = NodeFrom(FullNode());
  src->sAddress = "10.0.0.5";
  src->iPort = 8000;
  src->sUserId = "admin";
  src->sUserPwd = "secret";
  src->iChannel = 4;
  // Set to 0 because a new item has 1: the 1 expected in the copy then proves a default and not a
  // copied value.
  src->iStream = 0;
  auto child = std::make_shared<VXSDevNodeItem>();
  child->nodeName = "ch1";
  src->childNodes->push_back(child);

  VXSDevNodeRef c = src->copy();
  EXPECT_NE(c.get(), src.get());
  EXPECT_EQ(c->nodeId, src->nodeId);
  EXPECT_EQ(c->devId, src->devId);
  EXPECT_EQ(c->nodeName, src->nodeName);
  EXPECT_EQ(c->devPopTable, src->devPopTable);
  EXPECT_EQ(c->ifArming, src->ifArming);
  // Connection fields are not copied.
  EXPECT_TRUE(c->sAddress.empty());
  EXPECT_EQ(c->iPort, 0);
  EXPECT_TRUE(c->sUserId.empty());
  EXPECT_TRUE(c->sUserPwd.empty());
  EXPECT_EQ(c->iChannel, 0);
  EXPECT_EQ(c->iStream, 1);
  // The same child objects in a new array.
  ASSERT_TRUE(c->childNodes);
  EXPECT_NE(c->childNodes.get(), src->childNodes.get());
  ASSERT_EQ(c->childNodes->size(), 1u);
  EXPECT_EQ(c->childNodes->front().get(), child.get());
  // Emptying the source's array must not touch the copy's, which still holds its own reference to
  // the child.
  src->childNodes->clear();
  EXPECT_EQ(c->childNodes->size(), 1u);
}

TEST(VXSModelItems, TypePredicatesAndTexts) {
  // Types 1 to 3 are devices and only 1 is a DVR. The values -1 and 4 lie just outside the known
  // range: their type text says unknown, but the description leaves the type blank.
  struct Case {
    int32_t type;
    bool device, dvr;
    const char* typeText;
    const char* description;
  } cases[] = {
      {-1, false, false, "未知类型", "n,类型:"}, {0, false, false, "目录", "n,类型:DIR"},
      {1, true, true, "DVR", "n,类型:DVR"},     {2, true, false, "摄像机", "n,类型:CAMERA"},
      {3, true, false, "IPC", "n,类型:IPC"},    {4, false, false, "未知类型", "n,类型:"},
  };
  for (const Case& c : cases) {
    VXSDevNodeItem n;
    n.nodeType = c.type;
    n.nodeName = "n";
    EXPECT_EQ(n.isDevice(), c.device) << c.type;
    EXPECT_EQ(n.isDvr(), c.dvr) << c.type;
    EXPECT_EQ(n.nodeTypeString(), c.typeText) << c.type;
    EXPECT_EQ(n.description(), c.description) << c.type;
  }
}

TEST(VXSModelItems, RecordFileFromRecordFieldByField) {
  Bytes b(172);
  b.text(0, "ch01_20261226_101500.dav").u32(128, 123456789).u32(132, 2);
  // Each time is two 16-bit words for year and month, then single bytes for day, hour, minute and
  // second. The end time has the same layout 12 bytes further on.
  b.u16(136, 2026).u16(138, 12).u8(140, 26).u8(141, 10).u8(142, 15).u8(143, 0);
  b.u16(148, 2026).u16(150, 12).u8(152, 26).u8(153, 10).u8(154, 45).u8(155, 30);
  // 1830 seconds fits the two times, 10:15:00 to 10:45:30. The word at 164 gets a value of its own
  // so that reading it in place of the one at 166 would be noticed.
  b.u32(160, 1830).u16(164, 0xDEAD).u16(166, 7).u32(168, 0x10000001);
  _NPC_S_MPI_MON_REC_FILE rec;
  // The bytes are laid straight over the struct, so this also checks the struct's field offsets.
  // The image must be at least as long as the struct.
  std::memcpy(&rec, b.data(), sizeof rec);
  VXSRecFile f = VXSRecFile::initWithNPCRecFile(rec);
  EXPECT_EQ(f.fileName, "ch01_20261226_101500.dav");
  EXPECT_EQ(f.fileSize, 123456789u);
  EXPECT_EQ(f.fileType, 2u);
  EXPECT_EQ(f.startTime.usYear, 2026);
  EXPECT_EQ(f.startTime.ucMinute, 15);
  EXPECT_EQ(f.endTime.ucMinute, 45);
  EXPECT_EQ(f.endTime.ucSecond, 30);
  EXPECT_EQ(f.recTimeLen, 1830u);
  EXPECT_EQ(f.param1, 7u);  // the 16-bit word at 166; the one at 164 is not read
  EXPECT_EQ(f.param2, 0x10000001u);
  EXPECT_TRUE(f.devId.empty());
}

namespace {

Bytes SearchRecord(int adapterCount) {
  // 896 bytes are 376 for the fixed part plus five adapters of 104 bytes.
  Bytes b(896);
  b.u32(4, 2060).text(8, "NVR-8").text(40, "ZV-NVR8").text(88, "Shop door").text(120, "ID777");
  b.text(152, "admin").u8(184, 1).text(188, "cloud.example").u16(252, 8123).u16(272, 8);
  b.u32(348, 2).u8(352, 1).u8(356, 1).u32(372, uint32_t(adapterCount));
  // All five slots are filled whatever the count says, so it is the count, not an empty slot, that
  // decides how many adapters the item gets.
  for (int i = 0; i < 5; ++i) {
    // Slot 1 starts at 376 + 104 = 480.
    const size_t a = 376 + size_t(i) * 104;
    const std::string n = std::to_string(i);
    b.text(a, "eth" + n).text(a + 32, "00-11-22-33-44-5" + n).text(a + 52, "10.0.0." + n);
    b.text(a + 68, "255.255.255.0").text(a + 84, "10.0.0.254");
  }
  return b;
}

VXSDeviceSearchItem SearchItemFrom(const Bytes& b) {
  _NPC_S_MPI_MON_SEARCH_DEV_DATA rec;
  std::memcpy(&rec, b.data(), sizeof rec);
  return VXSDeviceSearchItem::fromSearchRecord(rec);
}

}  // namespace

TEST(VXSModelItems, SearchItemFromRecordFieldByField) {
  VXSDeviceSearchItem s = SearchItemFrom(SearchRecord(2));
  EXPECT_EQ(s.dwVendorId, 2060u);
  EXPECT_EQ(s.sDevModel, "NVR-8");
  EXPECT_EQ(s.sZVDevModel, "ZV-NVR8");
  EXPECT_EQ(s.sDevName, "Shop door");
  EXPECT_EQ(s.sDevId, "ID777");
  EXPECT_EQ(s.sDevUserName, "admin");
  EXPECT_TRUE(s.bIfSetPwd);
  EXPECT_EQ(s.sCloudServerAddr, "cloud.example");
  EXPECT_EQ(s.usCloudServerPort, 8123);
  EXPECT_EQ(s.usChNum, 8);
  EXPECT_EQ(s.iDevIdType, 2);
  EXPECT_TRUE(s.bIfAllowSetIpaddr);
  EXPECT_TRUE(s.bIfEnableDhcp);
  EXPECT_EQ(s.iAdapterNum, 2);
  ASSERT_EQ(s.tAdapterTable.size(), 2u);
  // The second adapter is the one checked, since the first would look right even with a wrong
  // distance between slots.
  EXPECT_EQ(s.tAdapterTable[1].sAdapterName, "eth1");
  EXPECT_EQ(s.tAdapterTable[1].sAdapterMac, "00-11-22-33-44-51");
  EXPECT_EQ(s.tAdapterTable[1].sIpaddr, "10.0.0.1");
  EXPECT_EQ(s.tAdapterTable[1].sNetmask, "255.255.255.0");
  EXPECT_EQ(s.tAdapterTable[1].sGateway, "10.0.0.254");
}

TEST(VXSModelItems, SearchAdaptersAreBoundedByTheRecordCapacity) {
  // A count of 6 would need a slot starting at 896, which is the end of the record, so the table
  // stops at 5.
  struct Case {
    int count;
    size_t expect;
  } cases[] = {{0, 0}, {-1, 0}, {5, 5}, {6, 5}, {1000000, 5}};
  for (const Case& c : cases)
    EXPECT_EQ(SearchItemFrom(SearchRecord(c.count)).tAdapterTable.size(), c.expect) << c.count;
}

TEST(VXSModelItems, SmsArrayIsRebuiltInPlace) {
  VXSDeviceAlarmItem a;
  // Only the two entries of type 2 are SMS numbers, and they must come out in this order.
  a.notifyArray = {{1, "token"}, {2, "+4912345"}, {2, "+4967890"}, {3, "x"}};
  // The pointer is kept to show that both calls return the same array. It still holds two entries
  // after the second call, so it is rebuilt and not appended to.
  const auto* first = &a.smsNotifyArray();
  const auto& again = a.smsNotifyArray();
  EXPECT_EQ(first, &again);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].typeParam, "+4912345");
  EXPECT_EQ(again[1].typeParam, "+4967890");
  a.resetSmsArray();
  // The old pointer sees the reset as well, so anyone who keeps the reference must expect its
  // contents to change.
  EXPECT_TRUE(first->empty());
}

TEST(VXSModelItems, AlarmRecordTypeAndTimeTexts) {
  // Values without a text, here 7 and 0, give an empty string, but the number itself is still
  // kept.
  struct Case {
    int type;
    const char* text;
  } cases[] = {{1, "设备故障报警"}, {2, "移动侦测报警"}, {3, "视频遮挡报警"},
               {4, "视频丢失报警"}, {5, "探头报警"},     {7, ""},
               {0, ""}};
  for (const Case& c : cases) {
    VXSDeviceAlarmRecordItem r;
    // The setter also fills in the text, so the type and its text change together.
    r.setIAlarmType(c.type);
    EXPECT_EQ(r.sAlarmType, c.text);
    EXPECT_EQ(r.iAlarmType(), c.type);
  }
  VXSDeviceAlarmRecordItem r;
  // Single digits are padded with a zero, and the seventh field of the record does not appear in
  // the text.
  r.setTAlarmTime(_NPC_S_TD_DATE_TIME{2026, 3, 4, 5, 6, 7, 0});
  EXPECT_EQ(r.sAlarmTime, "2026-03-04 05:06:07");
  EXPECT_EQ(r.tAlarmTime().ucSecond, 7);
}
