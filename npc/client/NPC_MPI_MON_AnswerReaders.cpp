// The readers of the account server's and the cloud server's answers used
// by the login, the list download, the node, account and address-query
// calls, and the query datagrams: pure functions over byte ranges, bounded
// by the length they are given.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_Account.h"
#include "npc/client/NPC_MPI_MON_AuthQuery.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_NodeApi.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"

namespace {

// Bytes in front of the packet front in a query datagram. QueryHead subtracts them to get the two
// lengths it stores, and SealHead's checksum spans the same 28 bytes.
constexpr size_t kRudpHead = 28;
// An exclusive limit: the largest packet NPC_F_MPI_MON_PR_QUAS_ParseExistBuffer accepts is 0xFFFFF
// bytes.
constexpr NPC_INT kMaxExistPacket = 0x100000;

// Looks at no more than cap bytes, so a text that fills its field without a terminator is measured
// as cap; null counts as empty.
size_t Len(const char* s, size_t cap) { return s ? strnlen(s, cap) : 0; }

// The text is limited to width bytes before it is handed on, and null is written as an empty text.
void Text(NPC_BYTE* p, size_t width, const char* s) {
  npc::WrFixedStr(p, width, s ? std::string_view(s, Len(s, width)) : "");
}

// Copies at most cap - 1 bytes and terminates the result: a 40-character text into a 32-byte field
// leaves 31 characters and the zero. Bytes after the terminator keep their old values. A null
// target or a cap of 0 is a silent no-op, which lets callers pass null for texts they don't want.
void CopyOut(char* out, size_t cap, const std::string& s) {
  if (!out || cap == 0) return;
  const size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  if (n) std::memcpy(out, s.data(), n);
  out[n] = 0;
}
// Going through a C string cuts the text at its first zero byte, whereas the std::string overload
// copies embedded zeros as well.
void CopyOut(char* out, size_t cap, const char* s) { CopyOut(out, cap, std::string(s ? s : "")); }

// The 28-byte head and the 40-byte front of a query datagram of size bytes.
void QueryHead(NPC_BYTE* out, size_t size, NPC_DWORD funcId, NPC_DWORD transId) {
  // Everything not written below goes out as zero, including the unused tail of the body. out must
  // hold size bytes.
  std::memset(out, 0, size);
  npc::WrLe32(out, NPC_D_MPI_MON_RUDP_HEAD_FLAG);
  // The total size has only 16 bits here, so size must stay below 65536.
  // NPC_F_MPI_MON_PR_QUAS_ParseCloudAnswer compares the same field of the answer with the received
  // length.
  npc::WrLe16(out + 26, NPC_USHORT(size));
  // The marker that starts the 40-byte front; the answer readers look for it at the same offset.
  npc::WrLe32(out + 28, 0xFFFFFFFFu);
  // Counts from the marker to the end, while the length at offset 64 leaves out the 40-byte front
  // too. For a 248-byte datagram these are 220 and 180.
  npc::WrLe32(out + 32, NPC_DWORD(size - kRudpHead));
  npc::WrLe16(out + 44, 0x0100);
  npc::WrLe16(out + 46, 0);
  npc::WrLe32(out + 48, funcId);
  npc::WrLe32(out + 52, transId);
  npc::WrLe32(out + 64, NPC_DWORD(size - kRudpHead - 40));
}

// Run this after QueryHead, once the head is final. The checksum field lies inside the bytes being
// summed, so it has to be zero while the sum is taken. The body is not part of the sum.
void SealHead(NPC_BYTE* out) {
  npc::WrLe16(out + 24, 0);
  npc::WrLe16(out + 24, NPC_F_SYS_CheckSum(out, 28));
}

}  // namespace

// ================================================================ answer readers

NPC_INT NPC_F_MPI_MON_CLT_PR_ParseAddDevNodeAnswer(const NPC_BYTE* data, size_t len,
                                                   NPC_INT maxItems,
                                                   _NPC_S_MPI_MON_MPR_DEV_ITEM* items,
                                                   NPC_DWORD* declaredCount) {
  // -1 marks an answer without its fixed part, which keeps it distinct from 0, a readable answer
  // with no items.
  if (!data || len < NPC_D_MONA_MPR_ADD_DEV_NODE_BODY) return -1;
  const NPC_DWORD count = npc::RdLe32(data + 376);
  // The caller gets the count as the server declared it, before the limits below, and can compare
  // it with the return value to notice a cut list.
  if (declaredCount) *declaredCount = count;
  // Whole items that fit behind the fixed part; a partial item at the end is not counted.
  const size_t room = (len - NPC_D_MONA_MPR_ADD_DEV_NODE_BODY) / NPC_D_MONA_MPR_ADD_DEV_NODE_ITEM;
  size_t n = count;
  // The smallest of the declared count, room and maxItems wins: 50 declared, room for 20 and
  // maxItems 10 gives 10. A negative maxItems acts as 0, since the cast to size_t would otherwise
  // turn it into a huge limit.
  if (n > room) n = room;
  if (maxItems < 0) maxItems = 0;
  if (n > size_t(maxItems)) n = size_t(maxItems);
  for (size_t i = 0; i < n; ++i) {
    const NPC_BYTE* p = data + NPC_D_MONA_MPR_ADD_DEV_NODE_BODY + i * NPC_D_MONA_MPR_ADD_DEV_NODE_ITEM;
    // Without an array nothing is stored, yet the limited count is still returned.
    if (!items) break;
    items[i].dwNodeId = npc::RdLe32(p);
    items[i].dwParentNodeId = npc::RdLe32(p + 4);
    CopyOut(items[i].sDevId, 32, npc::RdFixedStr(p + 8, 32).c_str());
  }
  return NPC_INT(n);
}

bool NPC_F_MPI_MON_CLT_PR_ParseDevInfoAnswer(const NPC_BYTE* data, size_t len,
                                             _NPC_S_MPI_MON_DEV_INFO* out) {
  // This single length check covers the fixed offsets below, the last of which is the four bytes
  // at 1608.
  if (!data || !out || len < NPC_D_MONA_QUERY_DEV_INFO_BODY) return false;
  out->dwConnMode = npc::RdLe32(data + 40);
  out->dwVendorId = npc::RdLe32(data + 44);
  // The wire field has 1024 bytes; the copy ends at the first zero byte or at the size of the
  // target, whichever comes first.
  CopyOut(out->sConnParam, sizeof(out->sConnParam), npc::RdFixedStr(data + 48, 1024).c_str());
  CopyOut(out->sText2, sizeof(out->sText2), npc::RdFixedStr(data + 1072, 512).c_str());
  out->dwIfPtz = npc::RdLe32(data + 1584);
  out->dwIfLongLat = npc::RdLe32(data + 1588);
  // The wire value is read unsigned and converted, so 0xFFFFFFFF arrives as -1 and negative
  // coordinates keep their sign.
  out->iLongitude = NPC_INT(npc::RdLe32(data + 1592));
  out->iLatitude = NPC_INT(npc::RdLe32(data + 1596));
  out->iOnline = NPC_INT(npc::RdLe32(data + 1600));
  out->dwValue1 = npc::RdLe32(data + 1604);
  out->dwValue2 = npc::RdLe32(data + 1608);
  return true;
}

// Reads a 32-bit count at countOff and the 32-bit values right behind it. values must have room
// for NPC_D_MPI_MON_POPEDOM_VALUES_MAX entries, because the caller passes no capacity.
bool NPC_F_MPI_MON_CLT_PR_ReadPopedoms(const NPC_BYTE* data, size_t len, size_t countOff,
                                       NPC_INT* count, NPC_DWORD* values) {
  // Also keeps the subtraction for room below from wrapping around.
  if (!data || len < countOff + 4) return false;
  size_t n = npc::RdLe32(data + countOff);
  if (n > size_t(NPC_D_MPI_MON_POPEDOM_VALUES_MAX)) n = NPC_D_MPI_MON_POPEDOM_VALUES_MAX;
  const size_t room = (len - countOff - 4) / 4;
  // A count larger than the data is cut, not refused: with countOff 40 and len 52 there is room
  // for (52 - 40 - 4) / 4 = 2 values.
  if (n > room) n = room;
  for (size_t i = 0; i < n && values; ++i) values[i] = npc::RdLe32(data + countOff + 4 + 4 * i);
  // Reports the values that were really available, even when values is null and none were stored.
  if (count) *count = NPC_INT(n);
  return true;
}

bool NPC_F_MPI_MON_CLT_PR_ReadUserInfo(const NPC_BYTE* d, size_t len,
                                       _NPC_S_MPI_MON_USER_INFO* out) {
  // 228 is the end of the last field read, the four bytes at offset 224.
  if (!d || !out || len < 228) return false;
  CopyOut(out->sUserName, 32, npc::RdFixedStr(d + 32, 32));
  CopyOut(out->sPaperType, 12, npc::RdFixedStr(d + 64, 12));
  CopyOut(out->sPaperNo, 32, npc::RdFixedStr(d + 76, 32));
  CopyOut(out->sMobilePhone, 32, npc::RdFixedStr(d + 108, 32));
  CopyOut(out->sEmail, 64, npc::RdFixedStr(d + 140, 64));
  // The validity time takes 12 bytes: two 16-bit numbers, four single bytes and a 32-bit number,
  // ending at 216 where dwValue1 starts.
  const NPC_BYTE* t = d + 204;
  out->tValidity.usYear = npc::RdLe16(t);
  out->tValidity.usMonth = npc::RdLe16(t + 2);
  out->tValidity.ucDay = t[4];
  out->tValidity.ucHour = t[5];
  out->tValidity.ucMinute = t[6];
  out->tValidity.ucSecond = t[7];
  out->tValidity.iMinSecond = NPC_INT(npc::RdLe32(t + 8));
  out->dwValue1 = npc::RdLe32(d + 216);
  out->dwValue2 = npc::RdLe32(d + 224);
  return true;
}

// ================================================================ datagrams

void NPC_F_MPI_MON_PR_QUAS_BuildCloudQuery(const NPC_CHAR* userId, const NPC_CHAR* text,
                                           NPC_BYTE* out) {
  // The transaction id is fixed at 0, and the matching reader does not compare one; it recognises
  // the answer by its function id.
  QueryHead(out, NPC_D_MPI_MON_QUAS_CLOUD_QUERY_SIZE, NPC_D_CINP_QUERY_AUTH_SRV_ADDR, 0);
  Text(out + 68, 32, userId);
  Text(out + 100, 32, text);
  SealHead(out);
}

bool NPC_F_MPI_MON_PR_QUAS_ParseCloudAnswer(const NPC_BYTE* d, size_t len, NPC_CHAR* addr16,
                                            NPC_USHORT* port) {
  // The port's two bytes at offset 244 are the last ones read, hence 246.
  if (!d || len < 246) return false;
  // The stored size must equal the received length exactly, so a cut or padded datagram is
  // refused. A nonzero value at offset 60 also refuses the answer, before either output is
  // touched.
  if (npc::RdLe32(d) != NPC_D_MPI_MON_RUDP_HEAD_FLAG || npc::RdLe16(d + 26) != len ||
      npc::RdLe32(d + 28) != 0xFFFFFFFFu || npc::RdLe32(d + 48) != NPC_D_CINP_QUERY_AUTH_SRV_ADDR ||
      npc::RdLe32(d + 60) != 0)
    return false;
  // Fifteen characters and the terminator fit, just enough for the longest dotted IPv4 text,
  // 255.255.255.255.
  CopyOut(addr16, 16, npc::RdFixedStr(d + 228, 16));
  if (port) *port = npc::RdLe16(d + 244);
  return true;
}

// Pass the same transId to NPC_F_MPI_MON_PR_QUAS_ParseUdpAnswer, which uses it to pair the answer
// with this query.
void NPC_F_MPI_MON_PR_QUAS_BuildUdpQuery(const NPC_CHAR* userId, NPC_DWORD transId, NPC_BYTE* out) {
  QueryHead(out, NPC_D_MPI_MON_QUAS_UDP_QUERY_SIZE, NPC_D_MONA_UDP_QUERY_USER_AT_AUTHSRV, transId);
  Text(out + 68, 32, userId);
  SealHead(out);
}

bool NPC_F_MPI_MON_PR_QUAS_ParseUdpAnswer(const NPC_BYTE* d, size_t len, NPC_DWORD transId,
                                          NPC_INT* result, NPC_INT* sameServer, NPC_CHAR* text32,
                                          NPC_CHAR* addr16) {
  // The answer has to be exactly as long as the query.
  if (!d || len != NPC_D_MPI_MON_QUAS_UDP_QUERY_SIZE) return false;
  // A late answer to an earlier query is turned away here as long as that query used another
  // transId.
  if (npc::RdLe32(d) != NPC_D_MPI_MON_RUDP_HEAD_FLAG || npc::RdLe32(d + 28) != 0xFFFFFFFFu ||
      npc::RdLe32(d + 48) != NPC_D_MONA_UDP_QUERY_USER_AT_AUTHSRV || npc::RdLe32(d + 52) != transId)
    return false;
  // The return value true only says that this is the answer to the query. The caller must look at
  // *result as well: when it is not 0, sameServer, text32 and addr16 are left unwritten.
  const NPC_INT r = NPC_INT(npc::RdLe32(d + 60));
  if (result) *result = r;
  if (r == 0) {
    if (sameServer) *sameServer = NPC_INT(npc::RdLe32(d + 100));
    CopyOut(text32, 32, npc::RdFixedStr(d + 104, 32));
    CopyOut(addr16, 16, npc::RdFixedStr(d + 136, 16));
  }
  return true;
}

// Unlike the datagrams above, this is a packet for a byte stream: a net head and a packet head,
// without the 28-byte head and its checksum.
void NPC_F_MPI_MON_PR_QUAS_BuildExistQuery(const NPC_CHAR* userId, NPC_BYTE* out) {
  std::memset(out, 0, NPC_D_MPI_MON_QUAS_EXIST_QUERY_SIZE);
  _NPC_S_SMP_COM_NET_HEAD net;
  net.dwPacketSize = NPC_D_MPI_MON_QUAS_EXIST_QUERY_SIZE;
  NPC_F_COM_PACKET_WriteNetHead(out, net);
  _NPC_S_SMP_COM_PACKET_HEAD head;
  head.usPacketType = NPC_D_SMP_COM_PACKET_TYPE_REQUEST;
  head.dwFuncId = NPC_D_MONA_QUERY_USER_IF_EXIST;
  // The 32-byte user text at offset 40 and the four bytes behind it, which nothing here fills
  // after the clearing.
  head.dwBodyLen = 36;
  NPC_F_COM_PACKET_WritePacketHead(out + NPC_D_SMP_COM_NET_HEAD_SIZE, head);
  Text(out + 40, 32, userId);
}

// Works through the received bytes in buf packet by packet and removes what it has used. It
// returns 1 once the answer is found, leaving later bytes in buf, and 0 when it needs more: the
// caller then appends behind *len and calls again. Heartbeat answers are added to replies at
// *replyLen, so that counter must be set before the first call, and sending them is up to the
// caller.
NPC_INT NPC_F_MPI_MON_PR_QUAS_ParseExistBuffer(NPC_BYTE* buf, size_t* len, NPC_INT* exists,
                                               NPC_BYTE* replies, size_t replyCap,
                                               size_t* replyLen) {
  if (!buf || !len) return 0;
  for (;;) {
    // Drop bytes up to the next packet start.
    size_t skip = 0;
    while (skip + 4 <= *len && npc::RdLe32(buf + skip) != 0xFFFFFFFFu) ++skip;
    // No marker was found. The last three bytes stay, since they may be the beginning of a marker
    // whose rest has not arrived: of 10 bytes, 7 are dropped.
    if (skip + 4 > *len) skip = *len >= 3 ? *len - 3 : 0;
    if (skip) {
      npc::LogF(2, "NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist %zu bytes without a packet front dropped.",
                  skip);
      std::memmove(buf, buf + skip, *len - skip);
      *len -= skip;
    }
    // The marker and the packet length behind it must both be there before the length can be read.
    if (*len < 8) return 0;
    const NPC_DWORD plen = npc::RdLe32(buf + 4);
    // With a length outside these limits the end of the packet is unknown, so there is no next
    // packet to step to and all buffered bytes go.
    if (plen < NPC_DWORD(NPC_D_SMP_COM_FRONT_SIZE) || plen >= NPC_DWORD(kMaxExistPacket)) {
      npc::LogF(2, "NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist packet length %u: buffer dropped.", plen);
      *len = 0;
      return 0;
    }
    // An incomplete packet stays at the front of buf for the next call.
    if (*len < plen) return 0;
    // The packet moves into its own copy and leaves buf before it is examined. Each continue below
    // therefore goes on with the next packet and cannot meet the same one twice.
    std::vector<NPC_BYTE> pkt(buf, buf + plen);
    std::memmove(buf, buf + plen, *len - plen);
    *len -= plen;
    // The packet head is read from the copy only after this step.
    NPC_F_COM_PACKET_DecodePacket(pkt.data(), pkt.size());
    _NPC_S_SMP_COM_PACKET_HEAD head;
    if (!NPC_F_COM_PACKET_ReadPacketHead(pkt.data() + NPC_D_SMP_COM_NET_HEAD_SIZE,
                                         pkt.size() - NPC_D_SMP_COM_NET_HEAD_SIZE, &head))
      continue;
    // A heartbeat request is answered with the same packet, its type changed to response.
    if (head.dwFuncId == NPC_D_SMP_COM_FUNC_HEARTBEAT &&
        head.usPacketType == NPC_D_SMP_COM_PACKET_TYPE_REQUEST) {
      head.usPacketType = NPC_D_SMP_COM_PACKET_TYPE_RESPONSE;
      NPC_F_COM_PACKET_WritePacketHead(pkt.data() + NPC_D_SMP_COM_NET_HEAD_SIZE, head);
      // A reply that does not fit is left out whole, so replies never holds part of a packet.
      if (replies && replyLen && *replyLen + pkt.size() <= replyCap) {
        std::memcpy(replies + *replyLen, pkt.data(), pkt.size());
        *replyLen += pkt.size();
      }
      continue;
    }
    // Packets of other kinds match neither test and are dropped as the loop goes round.
    if (head.dwFuncId == NPC_D_MONA_QUERY_USER_IF_EXIST &&
        head.usPacketType == NPC_D_SMP_COM_PACKET_TYPE_RESPONSE) {
      // The value read below occupies bytes 72 to 75. A shorter answer does not end the search; a
      // later packet can still supply the result.
      if (pkt.size() < 76) {
        npc::LogF(2, "NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist answer of %zu bytes is too short.",
                  pkt.size());
        continue;
      }
      // Only the value 1 means that the user exists. The function's own 1 merely says that an
      // answer came.
      if (exists) *exists = npc::RdLe32(pkt.data() + 72) == 1 ? 1 : 0;
      return 1;
    }
  }
}


// Reads the whole body into vectors first and builds the caller's arrays afterwards, so a
// malformed body leaves *table and *count as they were. On success the caller owns the table and
// gives it back, with the same count, to NPC_F_MPI_MON_CLT_Vendor_ReleaseConnParamTable.
bool NPC_F_MPI_MON_CLT_PR_ParseVendorTable(const NPC_BYTE* d, size_t len,
                                           _NPC_S_MPI_MON_VENDOR_DEF** table, NPC_INT* count) {
  if (!d || !table || !count || len < 4) return false;
  const NPC_DWORD n = npc::RdLe32(d);
  // Bounds the allocation by the size of the body. Dividing the length, not multiplying n, keeps a
  // huge count from overflowing the comparison.
  if (n > (len - 4) / NPC_D_MPI_MON_VENDOR_WIRE_SIZE) return false;
  std::vector<_NPC_S_MPI_MON_VENDOR_DEF> vendors;
  std::vector<std::vector<_NPC_S_MPI_MON_VENDOR_PARAM_DEF>> params;
  try {
    vendors.resize(n);
    params.resize(n);
  } catch (...) {
    return false;
  }
  size_t at = 4;
  for (NPC_DWORD i = 0; i < n; ++i) {
    // The check on n assumed vendors without parameters. Those read so far have used up part of
    // the same bytes, so the room is tested again for each vendor.
    if (len - at < NPC_D_MPI_MON_VENDOR_WIRE_SIZE) return false;
    _NPC_S_MPI_MON_VENDOR_DEF& v = vendors[i];
    v.dwVendorId = npc::RdLe32(d + at);
    CopyOut(v.sName, 64, npc::RdFixedStr(d + at + 4, 64));
    v.dwValue = npc::RdLe32(d + at + 68);
    const NPC_DWORD pn = npc::RdLe32(d + at + 72);
    at += NPC_D_MPI_MON_VENDOR_WIRE_SIZE;
    // Each parameter count is held against what is left after the vendor's fixed part, again
    // before memory is taken for it.
    if (pn > (len - at) / NPC_D_MPI_MON_VENDOR_PARAM_SIZE) return false;
    try {
      params[i].resize(pn);
    } catch (...) {
      return false;
    }
    for (NPC_DWORD k = 0; k < pn; ++k) {
      const NPC_BYTE* p = d + at;
      _NPC_S_MPI_MON_VENDOR_PARAM_DEF& q = params[i][k];
      q.dwParamId = npc::RdLe32(p);
      CopyOut(q.sText1, 32, npc::RdFixedStr(p + 4, 32));
      CopyOut(q.sText2, 32, npc::RdFixedStr(p + 36, 32));
      std::memcpy(q.ucValue, p + 68, 16);
      CopyOut(q.sText3, 64, npc::RdFixedStr(p + 84, 64));
      // Three 32-bit values from offset 148 to 160 close the parameter.
      for (int j = 0; j < 3; ++j) q.dwValue[j] = npc::RdLe32(p + 148 + 4 * j);
      at += NPC_D_MPI_MON_VENDOR_PARAM_SIZE;
    }
    v.dwParamNum = pn;
  }
  // The caller's arrays: the table and one parameter array per vendor.
  auto* out = n ? new (std::nothrow) _NPC_S_MPI_MON_VENDOR_DEF[n] : nullptr;
  // An empty table is a success with a null pointer and a count of 0; only a null with vendors to
  // store is a failure.
  if (n && !out) return false;
  for (NPC_DWORD i = 0; i < n; ++i) {
    out[i] = vendors[i];
    // The arrays built in this pass belong to out alone, so the pointer starts as null until its
    // own allocation succeeds.
    out[i].pParams = nullptr;
    if (vendors[i].dwParamNum) {
      out[i].pParams = new (std::nothrow) _NPC_S_MPI_MON_VENDOR_PARAM_DEF[vendors[i].dwParamNum];
      if (!out[i].pParams) {
        // i counts the vendors already completed: if the third allocation fails, i is 2 and the
        // arrays of vendors 0 and 1 are freed along with the table.
        NPC_F_MPI_MON_CLT_Vendor_ReleaseConnParamTable(out, NPC_INT(i));
        return false;
      }
      std::copy(params[i].begin(), params[i].end(), out[i].pParams);
    }
  }
  *table = out;
  *count = NPC_INT(n);
  return true;
}

// count must be the one delivered with the table, as it decides how many parameter arrays are
// freed. Vendors without parameters hold null, which delete[] accepts.
void NPC_F_MPI_MON_CLT_Vendor_ReleaseConnParamTable(_NPC_S_MPI_MON_VENDOR_DEF* table,
                                                    NPC_INT count) {
  if (!table) return;
  for (NPC_INT i = 0; i < count; ++i) delete[] table[i].pParams;
  delete[] table;
}

// ================================================================ login answer

NPC_BOOL NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody(const NPC_BYTE* d, NPC_INT len,
                                                       _NPC_S_MPI_MON_UDMK_LOGIN_ANSWER* out) {
  if (!out) return 0;
  *out = _NPC_S_MPI_MON_UDMK_LOGIN_ANSWER();
  // A missing body is treated as an empty one, so it goes through the same field checks and the
  // same failure path.
  if (!d || len < 0) len = 0;
  NPC_INT cur = 0;
  NPC_UINT allPop = 0;
  NPC_INT nodeNum = 0;
  // Takes a text that is read only to move the cursor past it; its content is not used.
  char skip[128];
  // The array reader gets this pointer and its capacity by address and may set both. The buffer is
  // released with free on either way out.
  NPC_BYTE* arr = nullptr;
  NPC_INT arrCap = 0, arrLen = 0, arrType = 0, arrCount = 0;
  auto pb = [&](NPC_INT size, char* text) {
    return NPC_F_DS_CPX_GetNextData_PB_STRING(d, len, &cur, size, text) != 0;
  };
  const char* bad = nullptr;
  // The chain follows the order of the fields on the wire, since all readers share one cursor. The
  // first failure stops it, and bad keeps the field's name for the log. A node count of 0 skips
  // the list and is valid.
  if (!NPC_F_DS_CPX_GetNextData_UINT(d, len, &cur, &out->dwLoginId)) bad = "o_dwLoginId";
  else if (!NPC_F_DS_CPX_GetNextData_UINT(d, len, &cur, &out->dwSrvSysTime)) bad = "o_dwSrvSysTime";
  else if (!pb(sizeof skip, skip)) bad = "o_sReserve";
  else if (!pb(sizeof out->sNewVerNo, out->sNewVerNo)) bad = "o_sNewVerNo";
  else if (!NPC_F_DS_CPX_GetNextData_BOOL(d, len, &cur, &allPop)) bad = "o_bIfAllPop";
  else if (!NPC_F_DS_CPX_GetNextData_ARRAY(d, len, &cur, &arrType, &arrCount, &arr, &arrCap,
                                           &arrLen))
    bad = "o_ucPopedom";
  else if (arrType != NPC_D_DS_CPX_ARRAY_BYTE) bad = "NPC_F_DS_CPX_GetNextData_ARRAY data type error";
  else if (!pb(sizeof out->sRedirectAddr, out->sRedirectAddr)) bad = "o_sRedirectAddr";
  else if (!NPC_F_DS_CPX_GetNextData_INT(d, len, &cur, &nodeNum) || nodeNum < 0) bad = "o_iDevNodeNum";
  else if (!pb(sizeof out->sSrvVerNo, out->sSrvVerNo)) bad = "o_sSrvVerNo";
  else if (nodeNum > 0 &&
           !NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(d, len, &cur, nodeNum, &out->items))
    bad = "o_DevNodeList";
  if (bad) {
    free(arr);
    npc::LogF(2, "NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody %s fail.", bad);
    // Items read before the failure are removed, but single fields such as dwLoginId may already
    // be filled, so the answer counts only when 1 is returned.
    out->items.clear();
    return 0;
  }
  out->tOut.dwAllPopedom = allPop;
  // Rights beyond the fixed array are dropped, and a negative count ends up as 0 in iPopedomNum.
  const NPC_INT keep = arrCount < NPC_D_MPI_MON_POPEDOM_MAX ? arrCount : NPC_D_MPI_MON_POPEDOM_MAX;
  if (keep > 0 && arr) std::memcpy(out->tOut.ucPopedom, arr, size_t(keep));
  out->tOut.iPopedomNum = keep > 0 ? keep : 0;
  free(arr);
  return 1;
}

// ================================================================ device-list items

NPC_BOOL NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(const NPC_BYTE* data, NPC_INT length,
                                                     NPC_INT* cursor, NPC_INT count,
                                                     std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM>* out) {
  // Items are appended to *out and *cursor moves on as fields are read. A failure undoes neither,
  // so the caller has to discard the partial list, as the login reader does.
  if (!data || !cursor || !out || count < 0) return 0;
  // Each item takes at least 19 bytes of tags: a count the body cannot hold is refused.
  if (count > (length - *cursor) / 19 + 1) {
    // With 200 bytes and the cursor at 10, the limit is 190 / 19 + 1 = 11 items and 12 are
    // refused. A shortage within that limit shows up when a field cannot be read.
    npc::LogF(2, "NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody count %d exceeds the body.", count);
    return 0;
  }
  const char* fn = "NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody";
  // The rights array's buffer, reused by every item and freed on every way out.
  NPC_BYTE* arr = nullptr;
  // Describes arr, so it lives outside the loop with it; resetting it per item would lose the size
  // of the buffer being reused.
  NPC_INT arrCap = 0;
  // Holds a reference to arr, not a copy of the pointer: the array reader may replace the buffer,
  // and the one in use at the end is the one to free.
  struct FreeArr {
    NPC_BYTE*& p;
    ~FreeArr() { free(p); }
  } freeArr{arr};
  auto fail = [fn](const char* field) {
    npc::LogF(2, "%s %s fail.", fn, field);
    return NPC_BOOL(0);
  };
  try {
    // The count has passed the limit above, so this reservation is bounded by the body's length.
    out->reserve(out->size() + size_t(count));
  } catch (...) {
    return 0;
  }
  for (NPC_INT i = 0; i < count; ++i) {
    _NPC_S_MPI_MON_UDMK_DEV_ITEM it;
    NPC_UINT u = 0;
    NPC_INT v = 0;
    NPC_BYTE b = 0;
    NPC_USHORT us = 0;
    // From here to the rights array the calls must keep the wire order, because each field starts
    // where the cursor was left by the one before.
    if (!NPC_F_DS_CPX_GetNextData_UINT(data, length, cursor, &u)) return fail("dwNodeId");
    it.dwNodeId = u;
    if (!NPC_F_DS_CPX_GetNextData_UINT(data, length, cursor, &u)) return fail("dwParentNodeId");
    it.dwParentNodeId = u;
    if (!NPC_F_DS_CPX_GetNextData_BYTE(data, length, cursor, &b)) return fail("ucNodeType");
    it.ucNodeType = b;
    if (!NPC_F_DS_CPX_GetNextData_USHORT(data, length, cursor, &us)) return fail("usVendorId");
    it.usVendorId = us;
    if (!NPC_F_DS_CPX_GetNextData_PB_STRING(data, length, cursor, sizeof(it.sNodeName),
                                            it.sNodeName))
      return fail("sNodeName");
    if (!NPC_F_DS_CPX_GetNextData_PB_STRING(data, length, cursor, sizeof(it.sDevId), it.sDevId))
      return fail("sDevId");
    if (!NPC_F_DS_CPX_GetNextData_INT(data, length, cursor, &v)) return fail("iConnMode");
    it.iConnMode = v;
    if (!NPC_F_DS_CPX_GetNextData_INT(data, length, cursor, &v)) return fail("iDevType");
    it.iDevType = v;
    if (!NPC_F_DS_CPX_GetNextData_INT(data, length, cursor, &v)) return fail("iIdType");
    it.iIdType = v;
    if (!NPC_F_DS_CPX_GetNextData_PB_STRING(data, length, cursor, sizeof(it.sConnParam),
                                            it.sConnParam))
      return fail("sConnParam");
    if (!NPC_F_DS_CPX_GetNextData_BYTE(data, length, cursor, &it.ucIfPtz)) return fail("ucIfPtz");
    if (!NPC_F_DS_CPX_GetNextData_BYTE(data, length, cursor, &it.ucIfVocTalk))
      return fail("ucIfVocTalk");
    if (!NPC_F_DS_CPX_GetNextData_BYTE(data, length, cursor, &it.ucIfLongLat))
      return fail("ucIfLongLat");
    if (!NPC_F_DS_CPX_GetNextData_BYTE(data, length, cursor, &it.ucIfArming))
      return fail("ucIfArming");
    if (!NPC_F_DS_CPX_GetNextData_BYTE(data, length, cursor, &it.ucIfRecord))
      return fail("ucIfRecord");
    if (!NPC_F_DS_CPX_GetNextData_INT(data, length, cursor, &it.iLongitude))
      return fail("iLongitude");
    if (!NPC_F_DS_CPX_GetNextData_INT(data, length, cursor, &it.iLatitude))
      return fail("iLatitude");
    if (!NPC_F_DS_CPX_GetNextData_INT(data, length, cursor, &it.iPromptId))
      return fail("iPromptId");
    NPC_INT type = 0, n = 0, arrLen = 0;
    if (!NPC_F_DS_CPX_GetNextData_ARRAY(data, length, cursor, &type, &n, &arr, &arrCap, &arrLen))
      return fail("ucPopedom");
    // The elements are copied as single bytes below, so any other element type fails the whole
    // list.
    if (type != NPC_D_DS_CPX_ARRAY_BYTE) {
      npc::LogF(2, "NPC_F_MPI_MON_PR_UDMK_ParserUserLoginRespBody NPC_F_DS_CPX_GetNextData_ARRAY "
                   "data type error.");
      return 0;
    }
    const NPC_INT keep = n < NPC_D_MPI_MON_POPEDOM_MAX ? n : NPC_D_MPI_MON_POPEDOM_MAX;
    if (keep > 0 && arr) std::memcpy(it.ucPopedom, arr, size_t(keep));
    it.iPopedomNum = keep;
    // Reached only when every field was read, so *out never receives a half-filled item.
    out->push_back(it);
  }
  return 1;
}
