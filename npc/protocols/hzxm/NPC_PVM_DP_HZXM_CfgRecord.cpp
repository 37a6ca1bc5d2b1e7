// XM configuration items: parsers, order records, tables and the JSON
// changes of a write.
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_CfgRecord.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_ProPacket.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Json.h"

using npc::RdLe32;
using npc::WrLe32;

namespace {

// Owns a JSON document for one scope, so each return path releases it. Do not copy it: both copies
// would destroy the same handle.
struct Doc {
  NPC_HANDLE h = nullptr;
  ~Doc() { NPC_F_JSON_READER_DestroyJsonReader(h); }
};

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  // Longer results are cut to 511 characters without any error, so this suits keys and short
  // values only.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

// Reads of one parser; each failure logs the parser, the key and "fail.".
class Reader {
 public:
  // Neither pointer is owned: the document must outlive the Reader, and parser should be a string
  // literal or something equally long-lived.
  Reader(NPC_HANDLE doc, const char* parser) : doc_(doc), parser_(parser) {}
  // The result is false by design, so that a caller can log and give up in one statement, return
  // Fail(key).
  bool Fail(const std::string& key) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_%s %s fail.", parser_, key.c_str());
    return false;
  }
  bool Text(const std::string& key, size_t size, std::string* out) {
    // The extra zero byte keeps the text terminated even if the JSON reader fills all size bytes.
    std::vector<char> tmp(size + 1, 0);
    if (NPC_F_JSON_READER_GetValueString(doc_, key.c_str(), tmp.data(), NPC_INT(size)) != NPC_D_JSON_RESULT_OK)
      return Fail(key);
    *out = tmp.data();
    return true;
  }
  bool Int(const std::string& key, NPC_INT* out) {
    if (NPC_F_JSON_READER_GetValueInt(doc_, key.c_str(), out) != NPC_D_JSON_RESULT_OK) return Fail(key);
    return true;
  }
  bool Bool(const std::string& key, bool* out) {
    // The JSON reader wants an NPC_BOOL, so the value goes through a local. *out changes only on
    // success.
    NPC_BOOL b = NPC_FALSE;
    if (NPC_F_JSON_READER_GetValueBool(doc_, key.c_str(), &b) != NPC_D_JSON_RESULT_OK) return Fail(key);
    *out = b != NPC_FALSE;
    return true;
  }
  // Gives the number of child nodes under key, which the parsers use as the array length.
  bool Count(const std::string& key, NPC_INT* out) {
    if (NPC_F_JSON_READER_QueryClildNodeNum(doc_, key.c_str(), out) != NPC_D_JSON_RESULT_OK) return Fail(key);
    return true;
  }
  // An XM address, kept dotted.
  bool Addr(const std::string& key, std::string* out) {
    std::string xm;
    // Text has already logged its own failure here; Fail below reports an address that was read
    // but could not be converted.
    if (!Text(key, 32, &xm)) return false;
    char dotted[16] = {};
    if (!NPC_F_PVM_DP_HZXM_PPR_TransXmIpaddrStrToCommIpaddrStr(xm.c_str(), dotted)) return Fail(key);
    *out = dotted;
    return true;
  }
  bool Sect(const std::string& key, _NPC_S_PVM_DP_HZXM_TIME_SECT* out) {
    std::string t;
    if (!Text(key, 256, &t) || !NPC_F_PVM_DP_HZXM_PPR_ParseTimeSect(t.c_str(), out)) return Fail(key);
    return true;
  }
  // The 7 x 6 table at base (exactly so many elements).
  bool Sects(const std::string& base, NPC_HZXM_TIME_TABLE* out) {
    // n is used first for the number of days and then for the number of sections in each day. A
    // table of another size is rejected rather than filled in part, although *out may already hold
    // earlier days when a later one fails.
    NPC_INT n = 0;
    if (!Count(base, &n)) return false;
    if (n != 7) return Fail(base);
    for (int d = 0; d < 7; ++d) {
      std::string day = Fmt("%s[%d]", base.c_str(), d);
      if (!Count(day, &n)) return false;
      if (n != 6) return Fail(day);
      for (int s = 0; s < 6; ++s)
        if (!Sect(Fmt("%s[%d][%d]", base.c_str(), d, s), &(*out)[size_t(d)][size_t(s)])) return false;
    }
    return true;
  }

 private:
  NPC_HANDLE doc_;
  const char* parser_;
};

// The channel after the last "[" of a name ending with "]".
bool NameChannel(const std::string& name, NPC_INT* ch) {
  // For "Detect.MotionDetect[3]" the last bracket is at index 19 of 22 characters, so the digits
  // are the 22 - 19 - 2 = 1 character from index 20, and the channel is 3.
  if (name.empty() || name.back() != ']') return false;
  size_t open = name.rfind('[');
  if (open == std::string::npos || open + 2 > name.size() - 1 + 1) return false;
  std::string digits = name.substr(open + 1, name.size() - open - 2);
  // Nine digits give at most 999999999, which fits a 32-bit int, so atoi below cannot overflow.
  if (digits.empty() || digits.size() > 9) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  *ch = NPC_INT(std::atoi(digits.c_str()));
  return true;
}

// Item names such as Detect.MotionDetect[3] contain a bracket of their own, while unquoted keys in
// these parsers use brackets for array elements. The quotes mark the name as one piece.
std::string Q(const std::string& name) { return "\"" + name + "\""; }

bool ParseNetCommon(Reader& r, _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_COMMON* o) {
  const std::string b = "NetWork.NetCommon/";
  // The chain stops at the first key that fails, so each key is mandatory and the fields after the
  // failing one keep their defaults. The four addresses go through Addr and are stored dotted.
  return r.Text(b + "DeviceID", 16, &o->sDeviceID) && r.Addr(b + "GateWay", &o->sGateWay) &&
         r.Addr(b + "HostIP", &o->sHostIP) && r.Text(b + "HostName", 16, &o->sHostName) &&
         r.Int(b + "HttpPort", &o->iHttpPort) && r.Text(b + "MAC", 20, &o->sMAC) &&
         r.Int(b + "MaxBps", &o->iMaxBps) && r.Text(b + "MonMode", 16, &o->sMonMode) &&
         r.Int(b + "SSLPort", &o->iSSLPort) && r.Addr(b + "Submask", &o->sSubmask) &&
         r.Int(b + "TCPMaxConn", &o->iTCPMaxConn) && r.Int(b + "TCPPort", &o->iTCPPort) &&
         r.Text(b + "TransferPlan", 16, &o->sTransferPlan) && r.Int(b + "UDPPort", &o->iUDPPort) &&
         r.Bool(b + "UseHSDownLoad", &o->bUseHSDownLoad);
}

bool ParseDhcp(NPC_HANDLE doc, Reader& r, _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP* o) {
  NPC_INT n = 0;
  // A missing node counts as an empty list, not as an error. The query bypasses Reader, so nothing
  // is logged for it.
  if (NPC_F_JSON_READER_QueryClildNodeNum(doc, "NetWork.NetDHCP", &n) != NPC_D_JSON_RESULT_OK || n < 0) n = 0;
  // The cap keeps the index inside aEntry; interfaces beyond it are ignored. DhcpOf later searches
  // these entries by interface name.
  o->iNum = std::min(n, NPC_D_HZXM_MAX_DHCP);
  for (NPC_INT i = 0; i < o->iNum; ++i) {
    auto& e = o->aEntry[size_t(i)];
    if (!r.Text(Fmt("NetWork.NetDHCP[%d]/Interface", i), 16, &e.sInterface) ||
        !r.Bool(Fmt("NetWork.NetDHCP[%d]/Enable", i), &e.bEnable))
      return false;
  }
  return true;
}

bool ParseWifi(Reader& r, _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_WIFI* o) {
  const std::string b = "NetWork.Wifi/";
  // Same rule as for NetCommon: a single missing or unreadable key fails the whole item.
  return r.Text(b + "Auth", 32, &o->sAuth) && r.Int(b + "Channel", &o->iChannel) &&
         r.Bool(b + "Enable", &o->bEnable) && r.Text(b + "EncrypType", 32, &o->sEncrypType) &&
         r.Addr(b + "GateWay", &o->sGateWay) && r.Addr(b + "HostIP", &o->sHostIP) &&
         r.Int(b + "KeyType", &o->iKeyType) && r.Text(b + "Keys", 32, &o->sKeys) &&
         r.Text(b + "NetType", 32, &o->sNetType) && r.Text(b + "SSID", 64, &o->sSSID) &&
         r.Addr(b + "Submask", &o->sSubmask);
}

bool ParseWifiAp(Reader& r, std::vector<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_WIFIAP_INFO>* o) {
  NPC_INT n = 0;
  // The count comes from the Numbers value in the answer, not from the length of the array. If it
  // promises more entries than exist, the reads below fail and so does the item.
  if (!r.Int("WifiAP/Numbers", &n)) return false;
  // A count above the maximum is refused here, whereas the DHCP, encode and widget lists are cut
  // to theirs.
  if (n < 0 || n > NPC_D_HZXM_MAX_WIFIAP) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_WifiAP iWifiApNum fail.");
    return false;
  }
  // Sized once before the loop, so the reference taken to each element stays valid.
  o->assign(size_t(n), {});
  for (NPC_INT i = 0; i < n; ++i) {
    auto& a = (*o)[size_t(i)];
    // Builds the key of one field, for instance WifiAP/WifiAP[0]/SSID for the first access point.
    auto k = [&](const char* f) { return Fmt("WifiAP/WifiAP[%d]/%s", i, f); };
    if (!r.Text(k("Auth"), 32, &a.sAuth) || !r.Int(k("Channel"), &a.iChannel) ||
        !r.Text(k("EncrypType"), 32, &a.sEncrypType) || !r.Text(k("NetType"), 32, &a.sNetType) ||
        !r.Text(k("RSSI"), 32, &a.sRSSI) || !r.Text(k("SSID"), 64, &a.sSSID))
      return false;
  }
  return true;
}

bool ParseStorage(NPC_HANDLE doc, std::vector<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PARTITION>* o) {
  NPC_INT n = 0;
  // Only an unreadable PartNumber fails the parse. The keys address element 0 of StorageInfo, so
  // further elements are not looked at.
  if (NPC_F_JSON_READER_GetValueInt(doc, "StorageInfo[0]/PartNumber", &n) != NPC_D_JSON_RESULT_OK) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_StorageInfo Channel fail.");
    return false;
  }
  o->clear();
  // A zero or negative count gives an empty list and still succeeds. A partition with a bad field
  // is logged and skipped, so the result can be shorter than PartNumber and its index need not
  // match the device's. iLogicSerialNo is what identifies an entry.
  for (NPC_INT i = 0; i < n && i < NPC_D_HZXM_MAX_PARTITION; ++i) {
    _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PARTITION p;
    char hex[256] = {};
    if (NPC_F_JSON_READER_GetValueInt(doc, Fmt("StorageInfo[0]/Partition[%d]/LogicSerialNo", i).c_str(),
                                      &p.iLogicSerialNo) != NPC_D_JSON_RESULT_OK) {
      npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_StorageInfo LogicSerialNo fail.");
      continue;
    }
    if (NPC_F_JSON_READER_GetValueString(doc, Fmt("StorageInfo[0]/Partition[%d]/TotalSpace", i).c_str(), hex,
                                         sizeof(hex)) != NPC_D_JSON_RESULT_OK) {
      npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_StorageInfo TotalSpace fail.");
      continue;
    }
    // The size arrives as hexadecimal text. It has to be converted now, because the same buffer
    // receives RemainSpace next.
    p.dwTotalSpace = NPC_F_SYS_HexStrToDWORD(hex);
    if (NPC_F_JSON_READER_GetValueString(doc, Fmt("StorageInfo[0]/Partition[%d]/RemainSpace", i).c_str(), hex,
                                         sizeof(hex)) != NPC_D_JSON_RESULT_OK) {
      npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_StorageInfo RemainSpace fail.");
      continue;
    }
    p.dwRemainSpace = NPC_F_SYS_HexStrToDWORD(hex);
    o->push_back(p);
  }
  return true;
}

bool GetSingleEncode(Reader& r, NPC_INT ch, const char* fmt, _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_ENCODE_INFO* o) {
  // With channel 0, MainFormat and Video/FPS this gives Simplify.Encode[0]/MainFormat/Video/FPS.
  auto k = [&](const char* f) { return Fmt("Simplify.Encode[%d]/%s/%s", ch, fmt, f); };
  return r.Bool(k("VideoEnable"), &o->bVideoEnable) && r.Bool(k("AudioEnable"), &o->bAudioEnable) &&
         r.Text(k("Video/Compression"), 16, &o->sCompression) &&
         r.Text(k("Video/Resolution"), 16, &o->sResolution) &&
         r.Text(k("Video/BitRateControl"), 16, &o->sBitRateControl) && r.Int(k("Video/BitRate"), &o->iBitRate) &&
         r.Int(k("Video/FPS"), &o->iFPS) && r.Int(k("Video/GOP"), &o->iGOP) &&
         r.Int(k("Video/Quality"), &o->iQuality);
}

bool ParseEncode(NPC_HANDLE doc, Reader& r, _NPC_S_PVM_DP_HZXM_CFG_ITEM* o) {
  NPC_INT n = 0;
  // Unlike the DHCP and widget lists, an answer without any channel is an error here.
  if (NPC_F_JSON_READER_QueryClildNodeNum(doc, "Simplify.Encode", &n) != NPC_D_JSON_RESULT_OK || n <= 0) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_Simplify_Encode iChNum error.");
    return false;
  }
  n = std::min(n, NPC_D_HZXM_MAX_CHANNEL);
  o->vEncode.assign(size_t(n), {});
  // A second Reader on the same document, so that a failing key is logged under the inner
  // routine's name; r then adds a line for the whole item.
  Reader single(doc, "GetSingleEncode");
  // Each channel has two streams: index 0 is MainFormat and index 1 is ExtraFormat. FillCodec
  // relies on that order.
  for (NPC_INT i = 0; i < n; ++i)
    if (!GetSingleEncode(single, i, "MainFormat", &o->vEncode[size_t(i)][0]) ||
        !GetSingleEncode(single, i, "ExtraFormat", &o->vEncode[size_t(i)][1]))
      return r.Fail("Simplify.Encode");
  return true;
}

bool ParseMotion(Reader& r, const std::string& name, _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_MOTION* o) {
  // The name includes its channel, so the keys address exactly the item that was answered.
  const std::string b = Q(name) + "/";
  if (!r.Bool(b + "Enable", &o->bEnable) || !r.Int(b + "Level", &o->iLevel)) return false;
  NPC_INT n = 0;
  if (!r.Count(b + "Region", &n)) return false;
  // aRegion and aRegionText have 32 rows each, and a different number of rows is refused.
  if (n != 32) return r.Fail(b + "Region");
  for (int i = 0; i < 32; ++i) {
    if (!r.Text(Fmt("%sRegion[%d]", b.c_str(), i), 32, &o->aRegionText[size_t(i)])) return false;
    // Each row is kept twice, as received and as a number. MotionRecord hands on both forms.
    o->aRegion[size_t(i)] = NPC_F_SYS_HexStrToDWORD(o->aRegionText[size_t(i)].c_str());
  }
  const std::string e = b + "EventHandler/";
  return r.Bool(e + "SnapEnable", &o->bSnapEnable) && r.Bool(e + "RecordEnable", &o->bRecordEnable) &&
         r.Bool(e + "MailEnable", &o->bMailEnable) && r.Int(e + "RecordLatch", &o->iRecordLatch) &&
         r.Bool(e + "AlarmOutEnable", &o->bAlarmOutEnable) && r.Int(e + "AlarmOutLatch", &o->iAlarmOutLatch) &&
         r.Bool(e + "BeepEnable", &o->bBeepEnable) && r.Sects(e + "TimeSection", &o->aSect);
}

bool ParseBlind(Reader& r, const std::string& name, _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_BLIND* o) {
  // Serves both the blind and the loss item, which are read with the same keys; the caller tells
  // them apart by iKind.
  const std::string b = Q(name) + "/";
  return r.Bool(b + "Enable", &o->bEnable) && r.Bool(b + "EventHandler/AlarmOutEnable", &o->bAlarmOutEnable) &&
         r.Int(b + "EventHandler/AlarmOutLatch", &o->iAlarmOutLatch) &&
         r.Bool(b + "EventHandler/BeepEnable", &o->bBeepEnable) &&
         r.Bool(b + "EventHandler/RecordEnable", &o->bRecordEnable);
}

bool ParseProbe(Reader& r, const std::string& name, _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PROBE* o) {
  const std::string b = Q(name) + "/";
  std::string sensor;
  if (!r.Bool(b + "Enable", &o->bEnable) || !r.Text(b + "SensorType", 16, &sensor)) return false;
  // "NC" is stored as 0 and "NO" as 1. ModifyJsonMsg_PROBE maps the numbers back the same way, so
  // the two places must change together.
  if (sensor == "NC") {
    o->iSensorType = 0;
  } else if (sensor == "NO") {
    o->iSensorType = 1;
  } else {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_Detect_Probe SensorType value error.");
    return false;
  }
  const std::string e = b + "EventHandler/";
  return r.Bool(e + "SnapEnable", &o->bSnapEnable) && r.Bool(e + "RecordEnable", &o->bRecordEnable) &&
         r.Int(e + "RecordLatch", &o->iRecordLatch) && r.Bool(e + "AlarmOutEnable", &o->bAlarmOutEnable) &&
         r.Int(e + "AlarmOutLatch", &o->iAlarmOutLatch) && r.Bool(e + "BeepEnable", &o->bBeepEnable) &&
         r.Sects(e + "TimeSection", &o->aSect);
}

bool ParseEmail(Reader& r, _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_EMAIL* o) {
  const std::string b = "NetWork.NetEmail/";
  if (!r.Text(b + "MailServer/Name", 128, &o->sServer) || !r.Text(b + "MailServer/UserName", 128, &o->sUserName) ||
      !r.Text(b + "MailServer/Password", 128, &o->sPassword) ||
      !r.Bool(b + "MailServer/Anonymity", &o->bAnonymity) || !r.Int(b + "MailServer/Port", &o->iPort))
    return false;
  NPC_INT n = 0;
  if (!r.Count(b + "Recievers", &n)) return false;
  // The clamp also turns a negative count into 0, which leaves sReceiver empty.
  n = std::clamp(n, 0, 5);
  for (NPC_INT i = 0; i < n; ++i) {
    std::string t;
    // Up to five receivers must be readable or the item fails, yet only the first is kept.
    if (!r.Text(Fmt("%sRecievers[%d]", b.c_str(), i), 128, &t)) return false;
    if (i == 0) o->sReceiver = t;
  }
  if (!r.Text(b + "SendAddr", 128, &o->sSendAddr) || !r.Text(b + "Title", 128, &o->sTitle)) return false;
  if (!r.Count(b + "Schedule", &n)) return false;
  // aSchedule is filled at index 0 and 1 only, so further schedules are ignored.
  n = std::clamp(n, 0, 2);
  for (NPC_INT i = 0; i < n; ++i) {
    std::string t;
    if (!r.Text(Fmt("%sSchedule[%d]", b.c_str(), i), 256, &t)) return false;
    _NPC_S_PVM_DP_HZXM_TIME_SECT s;
    // A schedule text that does not parse is not fatal: the entry keeps its default times.
    if (NPC_F_PVM_DP_HZXM_PPR_ParseTimeSect(t.c_str(), &s)) o->aSchedule[size_t(i)] = s;
    // A schedule whose first character is neither 0 nor 1 leaves its enable at 0.
    if (t.empty() || (t[0] != '0' && t[0] != '1')) o->aSchedule[size_t(i)].iEnable = 0;
  }
  return r.Bool(b + "UseSSL", &o->bUseSSL) && r.Bool(b + "Enable", &o->bEnable);
}

bool ParseCameraParam(Reader& r, const std::string& name, NPC_INT* flip) {
  std::string t;
  if (!r.Text(Q(name) + "/PictureFlip", 256, &t)) return false;
  const char* p = t.c_str();
  // The numeric text may have a 0x prefix, which is skipped because strtol in base 10 would stop
  // at the x and return 0. "0x00000001" becomes "00000001" and gives a flip of 1; "0x00000000"
  // gives 0.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  *flip = std::strtol(p, nullptr, 10) != 0 ? 1 : 0;
  return true;
}

bool ParseAttr(Reader& r, const std::string& b, _NPC_S_PVM_DP_HZXM_WIDGET_ATTR* a) {
  // The base key b comes without a trailing slash, unlike the bases in the other parsers, so each
  // tail begins with one.
  if (!r.Text(b + "/BackColor", 32, &a->sBackColor) || !r.Bool(b + "/EncodeBlend", &a->bEncodeBlend) ||
      !r.Text(b + "/FrontColor", 32, &a->sFrontColor) || !r.Bool(b + "/PreviewBlend", &a->bPreviewBlend))
    return false;
  for (int k = 0; k < 4; ++k)
    if (!r.Int(Fmt("%s/RelativePos[%d]", b.c_str(), k), &a->aRelativePos[size_t(k)])) return false;
  return true;
}

bool ParseWidget(NPC_HANDLE doc, Reader& r, std::vector<_NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL>* o) {
  NPC_INT n = 0;
  // A missing node means no channels and the parse succeeds with an empty list.
  if (NPC_F_JSON_READER_QueryClildNodeNum(doc, "AVEnc.VideoWidget", &n) != NPC_D_JSON_RESULT_OK || n < 0) n = 0;
  n = std::min(n, NPC_D_HZXM_MAX_CHANNEL);
  o->assign(size_t(n), {});
  for (NPC_INT i = 0; i < n; ++i) {
    auto& c = (*o)[size_t(i)];
    const std::string b = Fmt("AVEnc.VideoWidget[%d]/", i);
    if (!r.Text(b + "ChannelTitle/Name", 128, &c.sName) || !r.Text(b + "ChannelTitle/SerialNo", 128, &c.sSerialNo) ||
        !ParseAttr(r, b + "ChannelTitleAttribute", &c.tChannelTitle))
      return false;
    // All eight covers must be present, whatever CoversNum says; the binary record has room for
    // exactly these eight.
    for (int j = 0; j < 8; ++j)
      if (!ParseAttr(r, Fmt("%sCovers[%d]", b.c_str(), j), &c.aCovers[size_t(j)])) return false;
    if (!r.Int(b + "CoversNum", &c.iCoversNum) || !ParseAttr(r, b + "TimeTitleAttribute", &c.tTimeTitle))
      return false;
  }
  return true;
}

// ---- record helpers

void WrText(uint8_t* p, size_t size, const std::string& s) {
  // Clearing the field first removes old bytes and supplies the terminator.
  std::memset(p, 0, size);
  // At most size - 1 bytes are copied, so the last byte stays zero. A text of 20 characters in a
  // 16-byte field keeps its first 15. The size must be at least 1, or the subtraction wraps.
  std::memcpy(p, s.data(), std::min(s.size(), size - 1));
}
std::string RdText(const uint8_t* p, size_t size) { return npc::RdFixedStr(p, size); }
// Negative numbers are stored as their 32-bit two's complement pattern and come back unchanged
// through RdInt.
void WrInt(uint8_t* p, NPC_INT v) { WrLe32(p, uint32_t(v)); }
NPC_INT RdInt(const uint8_t* p) { return NPC_INT(RdLe32(p)); }

void WrSects(uint8_t* p, const NPC_HZXM_TIME_TABLE& t) {
  // Sections are stored day by day, 12 bytes each. Day 2, section 3 is at (2 * 6 + 3) * 12 = 180,
  // and the whole table takes 42 * 12 = 504 bytes, which the record offsets below depend on.
  for (size_t d = 0; d < 7; ++d)
    for (size_t s = 0; s < 6; ++s) t[d][s].Write(p + (d * 6 + s) * 12);
}
void RdSects(const uint8_t* p, NPC_HZXM_TIME_TABLE* t) {
  // Must use the same offsets as WrSects.
  for (size_t d = 0; d < 7; ++d)
    for (size_t s = 0; s < 6; ++s) (*t)[d][s] = _NPC_S_PVM_DP_HZXM_TIME_SECT::Read(p + (d * 6 + s) * 12);
}

// ---- JSON change helpers

class Editor {
 public:
  // An Editor serves one change: Open first, then the edits, then Finish. Only the routine pointer
  // is kept, so pass a string literal.
  Editor(const char* routine) : routine_(routine) {}
  // Releases the document on success and failure alike, so the ModifyJsonMsg functions can return
  // at any step.
  ~Editor() { NPC_F_JSON_READER_DestroyJsonReader(doc_); }
  // Parses the text and remembers its Name, because the edits address nodes below the node of that
  // name. Call it once per Editor; a second call would overwrite the handle without releasing the
  // first document.
  bool Open(const char* json) {
    doc_ = json ? NPC_F_JSON_READER_CreateJsonReader(json) : nullptr;
    if (doc_ == nullptr) {
      npc::LogF(2, "%s NPC_F_JSON_READER_CreateJsonReader fail.", routine_);
      return false;
    }
    char name[64] = {};
    if (NPC_F_JSON_READER_GetValueString(doc_, "Name", name, sizeof(name)) != NPC_D_JSON_RESULT_OK) {
      npc::LogF(2, "%s Name fail.", routine_);
      return false;
    }
    name_ = name;
    return true;
  }
  const std::string& Name() const { return name_; }
  // With the name Detect.MotionDetect[0] and the tail /Enable the key is
  // "Detect.MotionDetect[0]"/Enable, quotes included.
  std::string Key(const std::string& tail) const { return Q(name_) + tail; }
  bool Fail(const std::string& key) {
    npc::LogF(2, "%s %s fail.", routine_, key.c_str());
    return false;
  }
  bool Bool(const std::string& tail, NPC_INT v) {
    std::string k = Key(tail);
    // The modify calls report success as 0. Otherwise Fail logs the key and supplies the false
    // result.
    return NPC_F_JSON_READER_ModifyNodeBoolean(doc_, k.c_str(), v != 0 ? NPC_TRUE : NPC_FALSE) == 0 || Fail(k);
  }
  bool Int(const std::string& tail, NPC_INT v) {
    std::string k = Key(tail);
    return NPC_F_JSON_READER_ModifyNodeInt(doc_, k.c_str(), v) == 0 || Fail(k);
  }
  bool Str(const std::string& tail, const std::string& v) {
    std::string k = Key(tail);
    return NPC_F_JSON_READER_ModifyNodeString(doc_, k.c_str(), v.c_str()) == 0 || Fail(k);
  }
  bool Sects(const std::string& tail, const NPC_HZXM_TIME_TABLE& t) {
    // Each section is written as one text node, formatted by TimeSectText, and the first failure
    // ends the loop with earlier nodes already changed. The callers then return without calling
    // Finish, so a half-edited document never reaches *out.
    for (int d = 0; d < 7; ++d)
      for (int s = 0; s < 6; ++s)
        if (!Str(Fmt("%s[%d][%d]", tail.c_str(), d, s), NPC_F_PVM_DP_HZXM_PPR_TimeSectText(t[size_t(d)][size_t(s)])))
          return false;
    return true;
  }
  bool Finish(std::string* out) {
    // Ret is the result code of an answer and does not belong in the changed text. The result of
    // the delete is not checked, so a document without Ret is accepted too.
    NPC_F_JSON_READER_DeleteNode(doc_, "Ret");
    const char* text = NPC_F_JSON_READER_OutputJsonDoc(doc_);
    // The text is copied into *out while the document still exists; the destructor releases the
    // document afterwards.
    if (text == nullptr) {
      npc::LogF(2, "%s NPC_F_JSON_READER_OutputJsonDoc fail.", routine_);
      return false;
    }
    *out = text;
    return true;
  }

 private:
  const char* routine_;
  NPC_HANDLE doc_ = nullptr;
  std::string name_;
};

}  // namespace

// ---------------------------------------------------------------- kinds and tables

NPC_INT NPC_F_PVM_DP_HZXM_PPR_CfgItemKind(bool sysInfo, const char* name) {
  // Returns 0 for a null or unknown name, which ParserCfgAnswerDoc treats as an error.
  if (name == nullptr) return 0;
  // The two answer types have separate name sets: WifiAP is known only as system information, and
  // NetWork.Wifi only as configuration.
  if (sysInfo) {
    if (std::strcmp(name, "WifiAP") == 0) return NPC_D_HZXM_CFG_KIND_WIFIAP;
    if (std::strcmp(name, "StorageInfo") == 0) return NPC_D_HZXM_CFG_KIND_STORAGE;
    return 0;
  }
  if (std::strcmp(name, "NetWork.NetCommon") == 0) return NPC_D_HZXM_CFG_KIND_NETCOMMON;
  if (std::strcmp(name, "NetWork.NetDHCP") == 0) return NPC_D_HZXM_CFG_KIND_NETDHCP;
  if (std::strcmp(name, "NetWork.Wifi") == 0) return NPC_D_HZXM_CFG_KIND_WIFI;
  // These names are compared by prefix because a channel can follow, as in Detect.MotionDetect[3].
  // No entry is the beginning of another, so their order does not matter.
  struct {
    const char* prefix;
    NPC_INT kind;
  } const prefixes[] = {
      {"Simplify.Encode", NPC_D_HZXM_CFG_KIND_ENCODE},    {"Detect.MotionDetect", NPC_D_HZXM_CFG_KIND_MOTION},
      {"Detect.BlindDetect", NPC_D_HZXM_CFG_KIND_BLIND},  {"Detect.LossDetect", NPC_D_HZXM_CFG_KIND_LOSS},
      {"Alarm.LocalAlarm", NPC_D_HZXM_CFG_KIND_PROBE},    {"NetWork.NetEmail", NPC_D_HZXM_CFG_KIND_EMAIL},
      {"Camera.Param", NPC_D_HZXM_CFG_KIND_CAMERA_PARAM}, {"AVEnc.VideoWidget", NPC_D_HZXM_CFG_KIND_VIDEO_WIDGET},
  };
  for (const auto& p : prefixes)
    if (std::strncmp(name, p.prefix, std::strlen(p.prefix)) == 0) return p.kind;
  return 0;
}

// 0 is reserved for an unknown text in this and the next two functions; FillCodec turns it into an
// error code.
NPC_INT NPC_F_PVM_DP_HZXM_CodecCode(const std::string& t) {
  if (t == "H.264") return 10;
  if (t == "MPEG4") return 11;
  if (t == "MJPG") return 12;
  return 0;
}

NPC_INT NPC_F_PVM_DP_HZXM_ResolutionCode(const std::string& t) {
  // The position in this list defines the code: index plus 3, so D1 is 3, CIF is 6 and UXGA is 13.
  // Inserting or reordering names would change the codes of those that follow.
  static const char* const kNames[] = {"D1", "HD1", "BCIF", "CIF", "QCIF", "VGA", "QVGA", "SVCD", "QQVGA", "SXVGA", "UXGA"};
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (t == kNames[i]) return NPC_INT(i) + 3;
  return 0;
}

NPC_INT NPC_F_PVM_DP_HZXM_BitRateCtrlCode(const std::string& t) {
  if (t == "CBR") return 1;
  if (t == "VBR") return 2;
  if (t == "MBR") return 3;
  return 0;
}

// ---------------------------------------------------------------- time sections

void _NPC_S_PVM_DP_HZXM_TIME_SECT::Write(uint8_t* out) const {
  // A section takes 12 bytes: the enable as a 32-bit value, then the start and the end as three
  // bytes each plus a zero byte that fills up the group of four.
  WrLe32(out, uint32_t(iEnable));
  out[4] = tStart.ucHour;
  out[5] = tStart.ucMinute;
  out[6] = tStart.ucSecond;
  out[7] = 0;
  out[8] = tEnd.ucHour;
  out[9] = tEnd.ucMinute;
  out[10] = tEnd.ucSecond;
  out[11] = 0;
}

_NPC_S_PVM_DP_HZXM_TIME_SECT _NPC_S_PVM_DP_HZXM_TIME_SECT::Read(const uint8_t* in) {
  _NPC_S_PVM_DP_HZXM_TIME_SECT s;
  // Bytes 7 and 11 are padding and are not looked at.
  s.iEnable = NPC_INT(RdLe32(in));
  s.tStart = {in[4], in[5], in[6]};
  s.tEnd = {in[8], in[9], in[10]};
  return s;
}

bool NPC_F_PVM_DP_HZXM_PPR_ParseTimeSect(const char* text, _NPC_S_PVM_DP_HZXM_TIME_SECT* out) {
  if (text == nullptr || out == nullptr) return false;
  // The bounded length check never reads past 256 bytes, even if the text is not terminated.
  const size_t len = strnlen(text, 256);
  // At least 10 characters are needed for the flag, a separator and a start time such as 08:00:00.
  // Fewer than 256 guarantees that the text and its terminator fit buf.
  if (len >= 256 || len < 10) return false;
  char buf[256];
  std::memcpy(buf, text, len + 1);
  _NPC_S_PVM_DP_HZXM_TIME_SECT s;
  // Any first character other than 1 means disabled.
  s.iEnable = buf[0] == '1' ? 1 : 0;
  // In "1 08:00:00-18:30:00" the start time begins at index 2, the dash is at index 10 and the end
  // time begins at index 11. Without a dash the end keeps its default and the parse still
  // succeeds.
  NPC_F_SYS_Str_To_Time(buf + 2, &s.tStart);
  if (const char* dash = std::strchr(buf, '-')) NPC_F_SYS_Str_To_Time(dash + 1, &s.tEnd);
  *out = s;
  return true;
}

std::string NPC_F_PVM_DP_HZXM_PPR_TimeSectText(const _NPC_S_PVM_DP_HZXM_TIME_SECT& s) {
  // Produces text that ParseTimeSect can read back, for example "1 08:00:00-18:30:00". The %2.2d
  // pads to two digits, which keeps the start time at its fixed width.
  return Fmt("%d %2.2d:%2.2d:%2.2d-%2.2d:%2.2d:%2.2d", s.iEnable, s.tStart.ucHour, s.tStart.ucMinute,
             s.tStart.ucSecond, s.tEnd.ucHour, s.tEnd.ucMinute, s.tEnd.ucSecond);
}

// ---------------------------------------------------------------- answers

bool NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswer(const char* jsonText, bool sysInfo, _NPC_S_PVM_DP_HZXM_CFG_ITEM* out) {
  // The document lives only for this call, which works because the parsers copy their values into
  // *out.
  Doc doc;
  doc.h = jsonText ? NPC_F_JSON_READER_CreateJsonReader(jsonText) : nullptr;
  if (doc.h == nullptr) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswer NPC_F_JSON_READER_CreateJsonReader fail.");
    return false;
  }
  return NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswerDoc(doc.h, sysInfo, out);
}

// Works on a document that the caller owns and goes on owning. A false return can leave *out
// partly filled, so its contents should then be ignored.
bool NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswerDoc(NPC_HANDLE doc, bool sysInfo, _NPC_S_PVM_DP_HZXM_CFG_ITEM* out) {
  if (doc == nullptr || out == nullptr) return false;
  *out = _NPC_S_PVM_DP_HZXM_CFG_ITEM{};
  const char* answer = sysInfo ? "C2_SYSINFO_RSP" : "C3_CONFIG_GET_RSP";
  if (NPC_F_JSON_READER_GetValueInt(doc, "Ret", &out->iRet) != NPC_D_JSON_RESULT_OK) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_%s Ret fail.", answer);
    return false;
  }
  // An error reported by the device is a successful parse: the result is true, but only iRet is
  // set. Callers must check iRet before they use iKind or the data.
  if (out->iRet != NPC_D_PVM_DP_HZXM_RET_OK) return true;
  char name[64] = {};
  if (NPC_F_JSON_READER_GetValueString(doc, "Name", name, sizeof(name)) != NPC_D_JSON_RESULT_OK) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_%s Name fail.", answer);
    return false;
  }
  out->sName = name;
  out->iKind = NPC_F_PVM_DP_HZXM_PPR_CfgItemKind(sysInfo, name);
  if (out->iKind == 0) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_%s sName error.", answer);
    return false;
  }
  // For kinds that carry their channel in the name only. It runs before the body is parsed, so a
  // bad name fails without reading further keys.
  auto channel = [&](NPC_INT* ch, const char* parser) {
    if (NameChannel(out->sName, ch)) return true;
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_CONFIG_%s Name channel fail.", parser);
    return false;
  };
  // iKind tells which member of the item is filled; the others stay at their defaults.
  switch (out->iKind) {
    case NPC_D_HZXM_CFG_KIND_NETCOMMON: {
      Reader r(doc, "NetWork_NetCommon");
      return ParseNetCommon(r, &out->tNetCommon);
    }
    case NPC_D_HZXM_CFG_KIND_NETDHCP: {
      Reader r(doc, "NetWork_NetDHCP");
      return ParseDhcp(doc, r, &out->tDhcp);
    }
    case NPC_D_HZXM_CFG_KIND_WIFI: {
      Reader r(doc, "NetWork_Wifi");
      return ParseWifi(r, &out->tWifi);
    }
    case NPC_D_HZXM_CFG_KIND_WIFIAP: {
      Reader r(doc, "WifiAP");
      return ParseWifiAp(r, &out->vWifiAp);
    }
    case NPC_D_HZXM_CFG_KIND_STORAGE:
      return ParseStorage(doc, &out->vPartition);
    case NPC_D_HZXM_CFG_KIND_ENCODE: {
      Reader r(doc, "Simplify_Encode");
      return ParseEncode(doc, r, out);
    }
    case NPC_D_HZXM_CFG_KIND_MOTION: {
      Reader r(doc, "Detect_MotionDetect");
      return channel(&out->tMotion.iChannel, "Detect_MotionDetect") && ParseMotion(r, out->sName, &out->tMotion);
    }
    case NPC_D_HZXM_CFG_KIND_BLIND:
    case NPC_D_HZXM_CFG_KIND_LOSS: {
      // Both kinds fill tBlind, so a user of the item has to look at iKind to know which detection
      // it describes.
      const char* p = out->iKind == NPC_D_HZXM_CFG_KIND_BLIND ? "Detect_BlindDetect" : "Detect_LossDetect";
      Reader r(doc, p);
      return channel(&out->tBlind.iChannel, p) && ParseBlind(r, out->sName, &out->tBlind);
    }
    case NPC_D_HZXM_CFG_KIND_PROBE: {
      Reader r(doc, "Detect_Probe");
      return channel(&out->tProbe.iChannel, "Detect_Probe") && ParseProbe(r, out->sName, &out->tProbe);
    }
    case NPC_D_HZXM_CFG_KIND_EMAIL: {
      Reader r(doc, "NetWork_EMail");
      return ParseEmail(r, &out->tEmail);
    }
    case NPC_D_HZXM_CFG_KIND_CAMERA_PARAM: {
      Reader r(doc, "Camera_Param");
      return channel(&out->iCameraChannel, "Camera_Param") && ParseCameraParam(r, out->sName, &out->iPictureFlip);
    }
    case NPC_D_HZXM_CFG_KIND_VIDEO_WIDGET: {
      Reader r(doc, "AVEnc_VideoWidget");
      return ParseWidget(doc, r, &out->vWidget);
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------- records

void _NPC_S_PVM_DP_HZXM_WIDGET_ATTR::Write(uint8_t* p) const {
  // An attribute takes 88 bytes: 32 for a colour, 4 for a flag, 32 and 4 again, then four 4-byte
  // positions from offset 72. The channel record below steps by this size.
  WrText(p, 32, sBackColor);
  WrInt(p + 32, bEncodeBlend ? 1 : 0);
  WrText(p + 36, 32, sFrontColor);
  WrInt(p + 68, bPreviewBlend ? 1 : 0);
  for (size_t k = 0; k < 4; ++k) WrInt(p + 72 + 4 * k, aRelativePos[k]);
}

_NPC_S_PVM_DP_HZXM_WIDGET_ATTR _NPC_S_PVM_DP_HZXM_WIDGET_ATTR::Read(const uint8_t* p) {
  _NPC_S_PVM_DP_HZXM_WIDGET_ATTR a;
  // Offsets must stay equal to those in Write. A flag that is not zero reads as true.
  a.sBackColor = RdText(p, 32);
  a.bEncodeBlend = RdInt(p + 32) != 0;
  a.sFrontColor = RdText(p + 36, 32);
  a.bPreviewBlend = RdInt(p + 68) != 0;
  for (size_t k = 0; k < 4; ++k) a.aRelativePos[k] = RdInt(p + 72 + 4 * k);
  return a;
}

void _NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL::Write(uint8_t* p) const {
  // A channel takes 1140 bytes. The title attribute at 256 ends at 344, the eight covers of 88
  // bytes end at 1048, the cover count takes 4 bytes, and the time title runs from 1052 to 1140.
  WrText(p, 128, sName);
  WrText(p + 128, 128, sSerialNo);
  tChannelTitle.Write(p + 256);
  for (size_t j = 0; j < 8; ++j) aCovers[j].Write(p + 344 + 88 * j);
  WrInt(p + 1048, iCoversNum);
  tTimeTitle.Write(p + 1052);
}

_NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL _NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL::Read(const uint8_t* p) {
  _NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL c;
  // Mirrors Write offset by offset; the caller must provide all 1140 bytes.
  c.sName = RdText(p, 128);
  c.sSerialNo = RdText(p + 128, 128);
  c.tChannelTitle = _NPC_S_PVM_DP_HZXM_WIDGET_ATTR::Read(p + 256);
  for (size_t j = 0; j < 8; ++j) c.aCovers[j] = _NPC_S_PVM_DP_HZXM_WIDGET_ATTR::Read(p + 344 + 88 * j);
  c.iCoversNum = RdInt(p + 1048);
  c.tTimeTitle = _NPC_S_PVM_DP_HZXM_WIDGET_ATTR::Read(p + 1052);
  return c;
}

void _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT::Write(uint8_t* p) const {
  // The record takes 1724 bytes: the section table at 192 is 504 bytes long and ends at 696, and
  // the 32 region texts of 32 bytes start at 700.
  WrInt(p, iChannel);
  WrInt(p + 4, iEnable);
  // The seven change flags select which groups ModifyJsonMsg_MOTION_DETECT writes.
  for (size_t i = 0; i < 7; ++i) WrInt(p + 8 + 4 * i, aChange[i]);
  WrInt(p + 36, iLevel);
  for (size_t i = 0; i < 32; ++i) WrLe32(p + 40 + 4 * i, aRegion[i]);
  WrInt(p + 168, iSnapEnable);
  WrInt(p + 172, iRecordEnable);
  WrInt(p + 176, iRecordLatch);
  WrInt(p + 180, iAlarmOutEnable);
  WrInt(p + 184, iAlarmOutLatch);
  WrInt(p + 188, iBeepEnable);
  WrSects(p + 192, aSect);
  WrInt(p + 696, iMailEnable);
  for (size_t i = 0; i < 32; ++i) WrText(p + 700 + 32 * i, 32, aRegionText[i]);
}

_NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT::Read(const uint8_t* p) {
  _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT r;
  // Mirrors Write; a changed offset has to be changed in both. The values are taken over without
  // range checks.
  r.iChannel = RdInt(p);
  r.iEnable = RdInt(p + 4);
  for (size_t i = 0; i < 7; ++i) r.aChange[i] = RdInt(p + 8 + 4 * i);
  r.iLevel = RdInt(p + 36);
  for (size_t i = 0; i < 32; ++i) r.aRegion[i] = RdLe32(p + 40 + 4 * i);
  r.iSnapEnable = RdInt(p + 168);
  r.iRecordEnable = RdInt(p + 172);
  r.iRecordLatch = RdInt(p + 176);
  r.iAlarmOutEnable = RdInt(p + 180);
  r.iAlarmOutLatch = RdInt(p + 184);
  r.iBeepEnable = RdInt(p + 188);
  RdSects(p + 192, &r.aSect);
  r.iMailEnable = RdInt(p + 696);
  for (size_t i = 0; i < 32; ++i) r.aRegionText[i] = RdText(p + 700 + 32 * i, 32);
  return r;
}

void _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE::Write(uint8_t* p) const {
  // The record takes 564 bytes: six change flags from 8, seven values from 32, and the 504-byte
  // section table from 60.
  WrInt(p, iChannel);
  WrInt(p + 4, iEnable);
  for (size_t i = 0; i < 6; ++i) WrInt(p + 8 + 4 * i, aChange[i]);
  // The order of this list is the record layout, 4 bytes per value starting at 32. Read has the
  // same list as pointers, and the two must stay in step.
  const NPC_INT v[] = {iSensorType, iSnapEnable, iRecordEnable, iRecordLatch, iAlarmOutEnable, iAlarmOutLatch, iBeepEnable};
  for (size_t i = 0; i < 7; ++i) WrInt(p + 32 + 4 * i, v[i]);
  WrSects(p + 60, aSect);
}

_NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE::Read(const uint8_t* p) {
  _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE r;
  r.iChannel = RdInt(p);
  r.iEnable = RdInt(p + 4);
  for (size_t i = 0; i < 6; ++i) r.aChange[i] = RdInt(p + 8 + 4 * i);
  // Must name the fields in the same order as the list in Write.
  NPC_INT* v[] = {&r.iSensorType, &r.iSnapEnable, &r.iRecordEnable, &r.iRecordLatch, &r.iAlarmOutEnable,
                  &r.iAlarmOutLatch, &r.iBeepEnable};
  for (size_t i = 0; i < 7; ++i) *v[i] = RdInt(p + 32 + 4 * i);
  RdSects(p + 60, &r.aSect);
  return r;
}

void _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL::Write(uint8_t* p) const {
  // The record takes 808 bytes: six 128-byte texts with two numbers after the third, two 12-byte
  // schedules at 776 and 788, and two flags at the end.
  WrText(p, 128, sServer);
  WrText(p + 128, 128, sUserName);
  WrText(p + 256, 128, sPassword);
  WrInt(p + 384, iAnonymity);
  WrInt(p + 388, iPort);
  WrText(p + 392, 128, sReceiver);
  WrText(p + 520, 128, sSendAddr);
  WrText(p + 648, 128, sTitle);
  aSchedule[0].Write(p + 776);
  aSchedule[1].Write(p + 788);
  WrInt(p + 800, iUseSSL);
  WrInt(p + 804, iEnable);
}

_NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL::Read(const uint8_t* p) {
  _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL r;
  // Mirrors Write and needs all 808 bytes to be readable.
  r.sServer = RdText(p, 128);
  r.sUserName = RdText(p + 128, 128);
  r.sPassword = RdText(p + 256, 128);
  r.iAnonymity = RdInt(p + 384);
  r.iPort = RdInt(p + 388);
  r.sReceiver = RdText(p + 392, 128);
  r.sSendAddr = RdText(p + 520, 128);
  r.sTitle = RdText(p + 648, 128);
  r.aSchedule[0] = _NPC_S_PVM_DP_HZXM_TIME_SECT::Read(p + 776);
  r.aSchedule[1] = _NPC_S_PVM_DP_HZXM_TIME_SECT::Read(p + 788);
  r.iUseSSL = RdInt(p + 800);
  r.iEnable = RdInt(p + 804);
  return r;
}

void _NPC_S_PVM_IMD_CFG_CAMERA_PARAM::Write(uint8_t* p) const {
  WrInt(p, iChannel);
  WrInt(p + 4, iPictureFlip);
}

_NPC_S_PVM_IMD_CFG_CAMERA_PARAM _NPC_S_PVM_IMD_CFG_CAMERA_PARAM::Read(const uint8_t* p) {
  // The braces fill the members in declaration order, so this depends on the channel being
  // declared before the flip.
  return {RdInt(p), RdInt(p + 4)};
}

void _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE::Write(uint8_t* p) const {
  // Clears the whole table first, so that channels not present in vChannel read back as empty.
  std::memset(p, 0, kSize);
  WrInt(p, iNum);
  // At most 64 channels of 1140 bytes are written after the 4-byte count, which together makes 4 +
  // 64 * 1140 = 72964 bytes.
  for (size_t i = 0; i < vChannel.size() && i < 64; ++i) vChannel[i].Write(p + 4 + 1140 * i);
}

_NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE::Read(const uint8_t* p) {
  _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE r;
  r.iNum = RdInt(p);
  // All 64 slots are read whatever iNum says, so the buffer must hold the full table. iNum stays
  // as stored, and ModifyJsonMsg_DEV_VideoWidget limits it before use.
  r.vChannel.resize(64);
  for (size_t i = 0; i < 64; ++i) r.vChannel[i] = _NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL::Read(p + 4 + 1140 * i);
  return r;
}

// ---------------------------------------------------------------- fillers

namespace {
// Returns 1 only if the interface is listed and enabled. A null list or an unknown interface gives
// 0, so DHCP data is optional for the fillers.
NPC_INT DhcpOf(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP* dhcp, const char* iface) {
  if (dhcp == nullptr) return 0;
  for (NPC_INT i = 0; i < dhcp->iNum && i < NPC_D_HZXM_MAX_DHCP; ++i)
    if (dhcp->aEntry[size_t(i)].sInterface == iface) return dhcp->aEntry[size_t(i)].bEnable ? 1 : 0;
  return 0;
}
}  // namespace

void NPC_F_PVM_DP_HZXM_FillNetCommon(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_COMMON& item,
                                     const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP* dhcp, uint8_t* data) {
  // Writes only the bytes from 64 to 115; what the caller has in data before and after them is
  // preserved.
  WrInt(data + 64, DhcpOf(dhcp, "eth0"));
  WrText(data + 68, 16, item.sHostIP);
  WrText(data + 84, 16, item.sSubmask);
  WrText(data + 100, 16, item.sGateWay);
}

void NPC_F_PVM_DP_HZXM_FillWifi(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_WIFI& w,
                                const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP* dhcp, uint8_t* data) {
  // Sets individual fields and does not clear the buffer, so bytes between them keep what the
  // caller put there.
  WrInt(data + NPC_D_HZXM_CFG_WIFI_ENABLE, w.bEnable ? 1 : 0);
  WrText(data + NPC_D_HZXM_CFG_WIFI_SSID, 32, w.sSSID);
  WrText(data + NPC_D_HZXM_CFG_WIFI_KEY, 32, w.sKeys);
  // The next four values are constants and do not come from the device's answer.
  WrInt(data + 132, 1);
  WrInt(data + 136, 1);
  WrInt(data + 140, 1);
  WrInt(data + 144, 0);
  WrText(data + NPC_D_HZXM_CFG_WIFI_AUTH, 32, w.sAuth);
  WrText(data + NPC_D_HZXM_CFG_WIFI_ENCRYP, 32, w.sEncrypType);
  WrInt(data + NPC_D_HZXM_CFG_WIFI_CHANNEL, w.iChannel);
  WrInt(data + 216, 0);
  WrInt(data + NPC_D_HZXM_CFG_WIFI_SETNET, 1);
  // The wireless record looks up eth2, where FillNetCommon looks up eth0.
  WrInt(data + NPC_D_HZXM_CFG_WIFI_DHCP, DhcpOf(dhcp, "eth2"));
  WrText(data + NPC_D_HZXM_CFG_WIFI_IP, 16, w.sHostIP);
  WrText(data + NPC_D_HZXM_CFG_WIFI_MASK, 16, w.sSubmask);
  WrText(data + NPC_D_HZXM_CFG_WIFI_GATEWAY, 16, w.sGateWay);
}

std::vector<uint8_t> NPC_F_PVM_DP_HZXM_FillWifiAp(const std::vector<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_WIFIAP_INFO>& aps) {
  // Unlike the other fillers this one allocates its result: a 4-byte count followed by one entry
  // per access point. An empty list gives just the 4 bytes with a count of 0.
  std::vector<uint8_t> out(4 + NPC_D_HZXM_CFG_WIFIAP_ENTRY_LEN * aps.size(), 0);
  WrInt(out.data(), NPC_INT(aps.size()));
  for (size_t i = 0; i < aps.size(); ++i) {
    uint8_t* p = out.data() + 4 + NPC_D_HZXM_CFG_WIFIAP_ENTRY_LEN * i;
    WrText(p, 32, aps[i].sSSID);
    WrText(p + 32, 32, aps[i].sAuth);
    WrText(p + 64, 32, aps[i].sEncrypType);
    WrInt(p + 96, aps[i].iChannel);
    // The last value of an entry is the same constant for each access point. With it the code uses
    // 104 bytes of an entry, so the entry length must not be smaller.
    WrInt(p + 100, 100);
  }
  return out;
}

NPC_INT NPC_F_PVM_DP_HZXM_FillCodec(const _NPC_S_PVM_DP_HZXM_CFG_ITEM& item, uint8_t* data) {
  // The buffer is input as well as output: the caller must have stored the wanted channel in its
  // first 4 bytes.
  const NPC_INT ch = RdInt(data);
  // The negative test has to come first, since the cast to size_t would turn a negative channel
  // into a huge index.
  if (ch < 0 || size_t(ch) >= item.vEncode.size()) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgRspGetFunc_DEV_CODEC iChNo error.");
    return 130;
  }
  for (size_t s = 0; s < 2; ++s) {
    const auto& e = item.vEncode[size_t(ch)][s];
    // The main stream starts at offset 8 and the extra stream at 60. Of these 52 bytes the code
    // sets the first 36 and leaves the rest alone.
    uint8_t* p = data + (s == 0 ? 8 : 60);
    WrInt(p, e.bVideoEnable ? 1 : 0);
    WrInt(p + 4, e.bAudioEnable ? 1 : 0);
    NPC_INT c = NPC_F_PVM_DP_HZXM_CodecCode(e.sCompression);
    // An unknown text stops with its own code: 131 for the compression, 132 for the resolution,
    // 133 for the bit rate control. Fields written before that stay in the buffer, so data is
    // complete only when the result is 0.
    if (c == 0) {
      npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgRspGetFunc_DEV_CODEC sCompression error.");
      return 131;
    }
    WrInt(p + 8, c);
    c = NPC_F_PVM_DP_HZXM_ResolutionCode(e.sResolution);
    if (c == 0) {
      npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgRspGetFunc_DEV_CODEC sResolution error.");
      return 132;
    }
    WrInt(p + 12, c);
    c = NPC_F_PVM_DP_HZXM_BitRateCtrlCode(e.sBitRateControl);
    if (c == 0) {
      npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgRspGetFunc_DEV_CODEC sBitRateControl error.");
      return 133;
    }
    WrInt(p + 16, c);
    WrInt(p + 20, e.iBitRate);
    WrInt(p + 24, e.iFPS);
    WrInt(p + 28, e.iGOP);
    WrInt(p + 32, e.iQuality);
  }
  return 0;
}

void NPC_F_PVM_DP_HZXM_FillStorage(const std::vector<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PARTITION>& parts, uint8_t* data) {
  // Limits the count as well as the loop, so the stored number always matches the entries that
  // follow.
  const size_t n = std::min(parts.size(), size_t(NPC_D_HZXM_MAX_PARTITION));
  WrInt(data, NPC_INT(n));
  for (size_t i = 0; i < n; ++i) {
    // Entries are 12 bytes after the 4-byte count: the second one has its number at 16, its total
    // at 20 and its remainder at 24.
    WrInt(data + 4 + 12 * i, parts[i].iLogicSerialNo);
    WrLe32(data + 8 + 12 * i, parts[i].dwTotalSpace);
    WrLe32(data + 12 + 12 * i, parts[i].dwRemainSpace);
  }
}

_NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT NPC_F_PVM_DP_HZXM_MotionRecord(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_MOTION& m) {
  _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT r;
  r.iChannel = m.iChannel;
  r.iEnable = m.bEnable;
  // Marks all groups as changed, so a record read from a device and handed back unmodified writes
  // each of them.
  r.aChange.fill(1);
  r.iLevel = m.iLevel;
  r.aRegion = m.aRegion;
  r.iSnapEnable = m.bSnapEnable;
  r.iRecordEnable = m.bRecordEnable;
  r.iRecordLatch = m.iRecordLatch;
  r.iAlarmOutEnable = m.bAlarmOutEnable;
  r.iAlarmOutLatch = m.iAlarmOutLatch;
  r.iBeepEnable = m.bBeepEnable;
  r.aSect = m.aSect;
  r.iMailEnable = m.bMailEnable;
  r.aRegionText = m.aRegionText;
  return r;
}

_NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE NPC_F_PVM_DP_HZXM_ProbeRecord(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PROBE& m) {
  _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE r;
  r.iChannel = m.iChannel;
  r.iEnable = m.bEnable;
  // As for motion, all six groups count as changed until the caller clears a flag.
  r.aChange.fill(1);
  r.iSensorType = m.iSensorType;
  r.iSnapEnable = m.bSnapEnable;
  r.iRecordEnable = m.bRecordEnable;
  r.iRecordLatch = m.iRecordLatch;
  r.iAlarmOutEnable = m.bAlarmOutEnable;
  r.iAlarmOutLatch = m.iAlarmOutLatch;
  r.iBeepEnable = m.bBeepEnable;
  r.aSect = m.aSect;
  return r;
}

_NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL NPC_F_PVM_DP_HZXM_EmailRecord(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_EMAIL& m) {
  _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL r;
  r.sServer = m.sServer;
  r.sUserName = m.sUserName;
  r.sPassword = m.sPassword;
  // This record has no change flags; the JSON change for it depends on iEnable alone.
  r.iAnonymity = m.bAnonymity;
  r.iPort = m.iPort;
  r.sReceiver = m.sReceiver;
  r.sSendAddr = m.sSendAddr;
  r.sTitle = m.sTitle;
  r.aSchedule = m.aSchedule;
  r.iUseSSL = m.bUseSSL;
  r.iEnable = m.bEnable;
  return r;
}

void NPC_F_PVM_DP_HZXM_FillDevInfo(NPC_INT devType, NPC_INT channelNum, uint8_t* data) {
  std::memset(data, 0, NPC_D_HZXM_CFG_DEVINFO_LEN);
  // Each name has exactly three letters, which the fixed copy length below relies on; an unknown
  // type becomes NON. The terminator comes from the cleared buffer.
  const char* kind = devType == 1 ? "DVR" : devType == 2 ? "DVS" : devType == 3 ? "IPC" : "NON";
  std::memcpy(data, kind, 3);
  WrInt(data + 144, channelNum);
}

// ---------------------------------------------------------------- JSON changes

bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_MOTION_DETECT(const char* json,
                                                      const _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT& r,
                                                      std::string* out) {
  Editor e("NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_MOTION_DETECT");
  // Enable is written whatever the change flags say. On any failure the function returns false and
  // *out is left as it was.
  if (!e.Open(json) || !e.Bool("/Enable", r.iEnable)) return false;
  if (r.aChange[0] && !e.Int("/Level", r.iLevel)) return false;
  // The rows come from the numbers in aRegion, not from aRegionText, so an edit must be made in
  // the numbers. A row of 255 is written as 0x000000FF.
  if (r.aChange[1])
    for (int i = 0; i < 32; ++i)
      if (!e.Str(Fmt("/Region[%d]", i), Fmt("0x%8.8X", r.aRegion[size_t(i)]))) return false;
  if (r.aChange[2] && !e.Bool("/EventHandler/SnapEnable", r.iSnapEnable)) return false;
  // MailEnable has no change flag and is written each time, so the caller must supply a valid
  // value even when changing something else.
  if (!e.Bool("/EventHandler/MailEnable", r.iMailEnable)) return false;
  // One flag covers the switch and its latch time; both are written together.
  if (r.aChange[3] && (!e.Bool("/EventHandler/RecordEnable", r.iRecordEnable) ||
                       !e.Int("/EventHandler/RecordLatch", r.iRecordLatch)))
    return false;
  if (r.aChange[4] && (!e.Bool("/EventHandler/AlarmOutEnable", r.iAlarmOutEnable) ||
                       !e.Int("/EventHandler/AlarmOutLatch", r.iAlarmOutLatch)))
    return false;
  if (r.aChange[5] && !e.Bool("/EventHandler/BeepEnable", r.iBeepEnable)) return false;
  if (r.aChange[6] && !e.Sects("/EventHandler/TimeSection", r.aSect)) return false;
  return e.Finish(out);
}

bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_PROBE(const char* json, const _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE& r,
                                              std::string* out) {
  Editor e("NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_PROBE");
  if (!e.Open(json) || !e.Bool("/Enable", r.iEnable)) return false;
  // The flag numbers differ from those of the motion record: here 0 is the sensor type, 1
  // snapshot, 2 recording, 3 alarm output, 4 beep and 5 the time sections.
  if (r.aChange[0] && !e.Str("/SensorType", r.iSensorType != 0 ? "NO" : "NC")) return false;
  if (r.aChange[1] && !e.Bool("/EventHandler/SnapEnable", r.iSnapEnable)) return false;
  if (r.aChange[2] && (!e.Bool("/EventHandler/RecordEnable", r.iRecordEnable) ||
                       !e.Int("/EventHandler/RecordLatch", r.iRecordLatch)))
    return false;
  if (r.aChange[3] && (!e.Bool("/EventHandler/AlarmOutEnable", r.iAlarmOutEnable) ||
                       !e.Int("/EventHandler/AlarmOutLatch", r.iAlarmOutLatch)))
    return false;
  if (r.aChange[4] && !e.Bool("/EventHandler/BeepEnable", r.iBeepEnable)) return false;
  if (r.aChange[5] && !e.Sects("/EventHandler/TimeSection", r.aSect)) return false;
  return e.Finish(out);
}

bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_CAMERA_PARAM(const char* json, const _NPC_S_PVM_IMD_CFG_CAMERA_PARAM& r,
                                                     std::string* out) {
  Editor e("NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_CAMERA_PARAM");
  // The flip is written as text with eight hexadecimal digits, so 1 becomes 0x00000001, the form
  // that ParseCameraParam reads back.
  return e.Open(json) && e.Str("/PictureFlip", Fmt("0x%8.8x", unsigned(r.iPictureFlip))) && e.Finish(out);
}

bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_EMAIL(const char* json, const _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL& r,
                                                  std::string* out) {
  Editor e("NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_EMAIL");
  if (!e.Open(json) || !e.Bool("/Enable", r.iEnable)) return false;
  // Disabling changes only the Enable node, so the mail settings already in the document survive.
  // When enabled, the nine values are written together, and only the first receiver is replaced.
  if (r.iEnable &&
      (!e.Bool("/MailServer/Anonymity", r.iAnonymity) || !e.Str("/MailServer/Name", r.sServer) ||
       !e.Int("/MailServer/Port", r.iPort) || !e.Str("/MailServer/UserName", r.sUserName) ||
       !e.Str("/MailServer/Password", r.sPassword) || !e.Str("/Recievers[0]", r.sReceiver) ||
       !e.Str("/Title", r.sTitle) || !e.Str("/SendAddr", r.sSendAddr) || !e.Bool("/UseSSL", r.iUseSSL)))
    return false;
  return e.Finish(out);
}

bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_VideoWidget(const char* json,
                                                        const _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE& r,
                                                        std::string* out) {
  Editor e("NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_VideoWidget");
  if (!e.Open(json)) return false;
  // The count is limited by the 64 slots and by the channels really present, and a negative count
  // becomes 0, so the index below stays inside vChannel.
  const NPC_INT n = std::clamp(r.iNum, 0, NPC_INT(std::min<size_t>(64, r.vChannel.size())));
  for (NPC_INT i = 0; i < n; ++i) {
    const auto& c = r.vChannel[size_t(i)];
    if (!e.Str(Fmt("[%d]/ChannelTitle/Name", i), c.sName)) return false;
    // Only the name and the blend switches are changed; colours and preview settings stay as they
    // are in the document.
    if (!e.Bool(Fmt("[%d]/ChannelTitleAttribute/EncodeBlend", i), c.tChannelTitle.bEncodeBlend)) return false;
    if (!e.Bool(Fmt("[%d]/TimeTitleAttribute/EncodeBlend", i), c.tTimeTitle.bEncodeBlend)) return false;
    for (int j = 0; j < 8; ++j) {
      const auto& cv = c.aCovers[size_t(j)];
      if (!e.Bool(Fmt("[%d]/Covers[%d]/EncodeBlend", i, j), cv.bEncodeBlend)) return false;
      // The position of a cover is written only while the cover is switched on; otherwise the
      // document keeps the old one.
      if (!cv.bEncodeBlend) continue;
      for (int k = 0; k < 4; ++k)
        if (!e.Int(Fmt("[%d]/Covers[%d]/RelativePos[%d]", i, j, k), cv.aRelativePos[size_t(k)])) {
          npc::LogF(2, "in_pModifyCfgData->tVideoWidget[i].tCovers[j].tRelativePos[k] %d", cv.aRelativePos[size_t(k)]);
          return false;
        }
    }
  }
  return e.Finish(out);
}
