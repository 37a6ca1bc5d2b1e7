/*
 * Turns request arguments into HZXM packets, and received bytes into records with fixed offsets.
 * Going out, a Generate function prints JSON into the caller's buffer and CreateProDataPacket puts
 * the binary head in front. Coming in, Append collects bytes, ParserNextProPacket cuts a packet
 * off the front, and ParserSinglePacket makes it a record that RecInt and RecText can read. The
 * buffer and the framing share the in-step flag: while it is clear, a packet start must be
 * confirmed by the scan first. Media packets can bypass the record, since PeekMediaPacket points
 * straight at their body.
 */
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_ProPacket.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_CfgRecord.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_Json.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"

using npc::RdLe16;
using npc::RdLe32;
using npc::WrLe16;
using npc::WrLe32;

// ---------------------------------------------------------------- head

void _NPC_S_PVM_DP_HZXM_PRO_HEAD::Write(uint8_t* out) const {
  // Fields are stored one by one at fixed offsets, little-endian, so struct padding and host byte
  // order do not reach the wire. The last field ends at byte 20, and out must have that much room;
  // nothing here checks it.
  out[0] = byHeadFlag;
  out[1] = byVersion;
  WrLe16(out + 2, usReserved);
  WrLe32(out + 4, dwSessionId);
  WrLe32(out + 8, dwSequence);
  out[12] = byTotalPacket;
  out[13] = byCurPacket;
  WrLe16(out + 14, usMessageId);
  WrLe32(out + 16, dwBodyLen);
}

// Fills the fields in wire order and reports through the result whether len covered them, so out
// must not be used after false. The flag byte and the body length are not judged here; the framing
// and ParserSinglePacket do that.
bool _NPC_S_PVM_DP_HZXM_PRO_HEAD::Read(const uint8_t* in, size_t len, _NPC_S_PVM_DP_HZXM_PRO_HEAD* out) {
  npc::ByteReader r(in, len);
  out->byHeadFlag = r.U8();
  out->byVersion = r.U8();
  out->usReserved = r.Le16();
  out->dwSessionId = r.Le32();
  out->dwSequence = r.Le32();
  out->byTotalPacket = r.U8();
  out->byCurPacket = r.U8();
  out->usMessageId = r.Le16();
  out->dwBodyLen = r.Le32();
  return r.ok();
}

// These ids carry a raw body instead of JSON. ParserSinglePacket copies them unchanged and
// PeekMediaPacket accepts no others, so a new media id has to be added here for both paths.
bool NPC_F_PVM_DP_HZXM_IsMediaMessage(NPC_WORD id) {
  return id == NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA || id == NPC_D_PVM_DP_HZXM_C15_PLAY_DATA ||
         id == NPC_D_PVM_DP_HZXM_C15_DOWNLOAD_DATA || id == NPC_D_PVM_DP_HZXM_C16_TALK_PU_CU_DATA;
}

// ---------------------------------------------------------------- writing

NPC_PVM_HZXM_BYTES NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_WORD messageId, NPC_DWORD sessionId,
                                                           const char* jsonText) {
  // A null text gives a packet that is just a head with body length 0. The terminator of jsonText
  // is neither counted nor sent.
  size_t n = jsonText ? std::strlen(jsonText) : 0;
  NPC_PVM_HZXM_BYTES out(NPC_D_PVM_DP_HZXM_HEAD_LEN + n);
  // Only session, message id and body length are set here; the other fields go out as the head
  // type initialises them.
  _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
  h.dwSessionId = sessionId;
  h.usMessageId = messageId;
  h.dwBodyLen = NPC_DWORD(n);
  h.Write(out.data());
  // With n at 0 jsonText may be null, and memcpy must not get a null pointer even for zero bytes.
  if (n) std::memcpy(out.data() + NPC_D_PVM_DP_HZXM_HEAD_LEN, jsonText, n);
  return out;
}

// Returns the text ready to stand between JSON quotes, without adding the quotes. Null gives an
// empty string. Bytes from 0x80 up pass unchanged, so the caller's character encoding is kept.
std::string NPC_F_PVM_DP_HZXM_PGT_EscapeJson(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p; ++p) {
    // Where plain char is signed, bytes from 0x80 up would be negative and would wrongly fall
    // under the control character test below.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof(u), "\\u%04x", unsigned(c));
      out += u;
    } else {
      out += char(c);
    }
  }
  return out;
}

namespace {

using Esc = std::string;
// The returned string is a temporary that lives until the end of the full expression, so its
// c_str() may be passed straight to Print but not kept in a variable.
Esc E(const char* s) { return NPC_F_PVM_DP_HZXM_PGT_EscapeJson(s); }

// The attribute lets the compiler check the arguments from the fourth on against the format, which
// matters with the long texts below.
const char* Print(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Gives back buf with the complete text, or nullptr. The Generate functions pass this result on,
// so their callers have to test for nullptr before sending.
const char* Print(char* buf, size_t size, const char* fmt, ...) {
  if (buf == nullptr || size == 0) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs without its terminator, so n equal to size
  // is already too long: 10 characters do not fit a buffer of 10.
  if (n < 0 || size_t(n) >= size) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PGT_Generate text of %d characters does not fit %zu.", n, size);
    // Cut JSON is wiped, so a caller that looks at buf instead of the result finds an empty string
    // and not half a request.
    buf[0] = 0;
    return nullptr;
  }
  return buf;
}

const char* StreamName(NPC_INT stream) { return stream != 0 ? "Extra1" : "Main"; }

}  // namespace

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C1_LOGIN_REQ(char* buf, size_t size, const char* user,
                                                        const char* password) {
  // The request carries this digest in place of the password itself. It has room for eight
  // characters and a terminator, and a null password is digested like an empty one.
  char digest[9] = {};
  NPC_TOOLS_MD5_MD5Encrypt(digest, password ? password : "");
  const char* r = Print(buf, size,
                        "{ \"EncryptType\" : \"MD5\", \"LoginType\" : \"DVRIP-Web\", \"PassWord\" : "
                        "\"%s\", \"UserName\" : \"%s\" }",
                        E(digest).c_str(), E(user).c_str());
  std::memset(digest, 0, sizeof(digest));
  return r;
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_REQ(char* buf, size_t size, const char* sid) {
  return Print(buf, size, "{ \"Name\" : \"KeepAlive\", \"SessionID\" : \"%s\" }", E(sid).c_str());
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_RSP(char* buf, size_t size, NPC_INT ret,
                                                            const char* sid) {
  return Print(buf, size, "{ \"Name\" : \"KeepAlive\", \"Ret\" : %d, \"SessionID\" : \"%s\" }", ret,
               E(sid).c_str());
}

// Gives the same text as the MONITOR_REQ generator does for the action "Claim", so a change to the
// parameters belongs in both.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_CLAIM(char* buf, size_t size, NPC_INT channel,
                                                             NPC_INT stream, const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"Claim\", \"Parameter\" "
               ": { \"Channel\" : %d, \"CombinMode\" : \"NONE\", \"StreamType\" : \"%s\", "
               "\"TransMode\" : \"TCP\" } }, \"SessionID\" : \"%s\" }",
               channel, StreamName(stream), E(sid).c_str());
}

// The action goes out as the caller gives it, escaped but not compared with a list. A stream of 0
// asks for "Main", any other value for "Extra1".
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_REQ(char* buf, size_t size, const char* action,
                                                           NPC_INT channel, NPC_INT stream,
                                                           const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"%s\", \"Parameter\" : "
               "{ \"Channel\" : %d, \"CombinMode\" : \"NONE\", \"StreamType\" : \"%s\", "
               "\"TransMode\" : \"TCP\" } }, \"SessionID\" : \"%s\" }",
               E(action).c_str(), channel, StreamName(stream), E(sid).c_str());
}

// Only command, channel, preset, step and tour vary; AUX, MenuOpts, POINT and Pattern are constant
// filler in each request. The numbers are printed in the order channel, preset, step, tour.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C13_PTZ_REQ(char* buf, size_t size, const char* command,
                                                       NPC_INT channel, NPC_INT preset, NPC_INT step,
                                                       NPC_INT tour, const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPPTZControl\", \"OPPTZControl\" : { \"Command\" : \"%s\", "
               "\"Parameter\" : { \"AUX\" : { \"Number\" : 0, \"Status\" : \"On\" }, \"Channel\" : "
               "%d, \"MenuOpts\" : \"Enter\", \"POINT\" : { \"bottom\" : 0, \"left\" : 0, "
               "\"right\" : 0, \"top\" : 0 }, \"Pattern\" : \"SetBegin\", \"Preset\" : %d, "
               "\"Step\" : %d, \"Tour\" : %d } }, \"SessionID\" : \"%s\" }",
               E(command).c_str(), channel, preset, step, tour, E(sid).c_str());
}

// endTime comes before startTime, following the order of the JSON keys. The texts all have the
// same type, so swapped arguments compile without a warning.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_CLAIM(char* buf, size_t size, const char* endTime,
                                                          const char* fileName, const char* playMode,
                                                          const char* startTime, const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPPlayBack\", \"OPPlayBack\" : { \"Action\" : \"Claim\", "
               "\"EndTime\" : \"%s\", \"Parameter\" : { \"FileName\" : \"%s\", \"PlayMode\" : "
               "\"%s\", \"Stream_Type\" : 1, \"TransMode\" : \"TCP\", \"Value\" : 0 }, "
               "\"StartTime\" : \"%s\" }, \"SessionID\" : \"%s\" }",
               E(endTime).c_str(), E(fileName).c_str(), E(playMode).c_str(), E(startTime).c_str(),
               E(sid).c_str());
}

// Matches the PLAY_CLAIM text except that the action is free. It stands in front, which shifts the
// other texts by one place.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_REQ(char* buf, size_t size, const char* action,
                                                        const char* endTime, const char* fileName,
                                                        const char* playMode, const char* startTime,
                                                        const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPPlayBack\", \"OPPlayBack\" : { \"Action\" : \"%s\", \"EndTime\" "
               ": \"%s\", \"Parameter\" : { \"FileName\" : \"%s\", \"PlayMode\" : \"%s\", "
               "\"Stream_Type\" : 1, \"TransMode\" : \"TCP\", \"Value\" : 0 }, \"StartTime\" : "
               "\"%s\" }, \"SessionID\" : \"%s\" }",
               E(action).c_str(), E(endTime).c_str(), E(fileName).c_str(), E(playMode).c_str(),
               E(startTime).c_str(), E(sid).c_str());
}

// The audio format is constant and is repeated in TALK_REQ. Change both together, or claim and
// request will announce different formats.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_CLAIM(char* buf, size_t size, const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPTalk\", \"OPTalk\" : { \"Action\" : \"Claim\", \"AudioFormat\" : "
               "{ \"BitRate\" : %d, \"EncodeType\" : \"G711_ALAW\", \"SampleBit\" : %d, "
               "\"SampleRate\" : %d } }, \"SessionID\" : \"%s\" }",
               128, 8, 8000, E(sid).c_str());
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_REQ(char* buf, size_t size, const char* action,
                                                        const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPTalk\", \"OPTalk\" : { \"Action\" : \"%s\", \"AudioFormat\" : { "
               "\"BitRate\" : %d, \"EncodeType\" : \"G711_ALAW\", \"SampleBit\" : %d, "
               "\"SampleRate\" : %d } }, \"SessionID\" : \"%s\" }",
               E(action).c_str(), 128, 8, 8000, E(sid).c_str());
}

// Channel stands between the two times because the arguments follow the JSON keys: begin, channel,
// end.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C17_FILESEARCH_REQ(char* buf, size_t size,
                                                              const char* beginTime, NPC_INT channel,
                                                              const char* endTime, const char* event,
                                                              const char* type, const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : { \"BeginTime\" : \"%s\", "
               "\"Channel\" : %d, \"DriverTypeMask\" : \"0x0000FFFF\", \"EndTime\" : \"%s\", "
               "\"Event\" : \"%s\", \"Type\" : \"%s\" }, \"SessionID\" : \"%s\" }",
               E(beginTime).c_str(), channel, E(endTime).c_str(), E(event).c_str(), E(type).c_str(),
               E(sid).c_str());
}

// This request has no "Name" key; the message id in the packet head alone tells what is asked.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C21_GUARD_REQ(char* buf, size_t size, const char* sid) {
  return Print(buf, size, "{ \"SessionID\" : \"%s\" }", E(sid).c_str());
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_GET(char* buf, size_t size, const char* name,
                                                         const char* sid) {
  return Print(buf, size, "{ \"Name\" : \"%s\", \"SessionID\" : \"%s\" }", E(name).c_str(),
               E(sid).c_str());
}

// newTime is sent as given, as the value of a key that repeats the request's name. Its format is
// not checked here.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C18_SYSMANAGER_REQ(char* buf, size_t size,
                                                              const char* newTime, const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPTimeSetting\", \"OPTimeSetting\" : \"%s\", \"SessionID\" : \"%s\" }",
               E(newTime).c_str(), E(sid).c_str());
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C18_TIMEQUERY_REQ(char* buf, size_t size, const char* sid) {
  return Print(buf, size, "{ \"Name\" : \"OPTimeQuery\", \"SessionID\" : \"%s\" }", E(sid).c_str());
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_GET(char* buf, size_t size,
                                                                     const char* sid) {
  return Print(buf, size, "{ \"Name\" : \"ChannelTitle\", \"SessionID\" : \"%s\" }", E(sid).c_str());
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_SET(
    char* buf, size_t size, const std::vector<std::string>& titles, const char* sid) {
  // Titles are quoted and escaped one at a time, because the finished list holds quotes and commas
  // that must stay as they are. Two titles A and B give "A", "B"; an empty vector gives an empty
  // array.
  std::string list;
  for (size_t i = 0; i < titles.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + E(titles[i].c_str()) + "\"";
  }
  // The list goes in through %s and is not pasted into the format, so a percent sign in a title
  // stays a plain character.
  return Print(buf, size, "{ \"Name\" : \"ChannelTitle\", \"ChannelTitle\" : [ %s ], \"SessionID\" : \"%s\" }",
               list.c_str(), E(sid).c_str());
}

// Action, partition and type are fixed to clearing data on partition 0. serialNo alone selects
// what gets cleared, so the caller must have it right.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C19_DSIKMANAGER_REQ(char* buf, size_t size,
                                                               NPC_INT serialNo, const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPStorageManager\", \"OPStorageManager\" : { \"Action\" : "
               "\"Clear\", \"PartNo\" : 0, \"SerialNo\" : %d, \"Type\" : \"Data\" }, \"SessionID\" "
               ": \"%s\" }",
               serialNo, E(sid).c_str());
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C27_TRANSPARENT_COMM_REQ(char* buf, size_t size,
                                                                    const char* action,
                                                                    const char* commName,
                                                                    const char* sid) {
  return Print(buf, size,
               "{ \"Name\" : \"OPTrans\", \"OPTrans\" : { \"Action\" : \"%s\", \"CommName\" : "
               "\"%s\" }, \"SessionID\" : \"%s\" }",
               E(action).c_str(), E(commName).c_str(), E(sid).c_str());
}

const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_SET_Uart(char* buf, size_t size,
                                                              const char* commName, const char* sid,
                                                              NPC_INT baudRate, NPC_INT dataBits) {
  // A commName of RS232 gives Uart.RS232.[0]. The same string serves as the value of "Name" and as
  // the key of the settings object below, and the two must agree.
  std::string item = std::string("Uart.") + (commName ? commName : "") + ".[0]";
  return Print(buf, size,
               "{ \"Name\" : \"%s\", \"SessionID\" : \"%s\", \"%s\" : { \"Attribute\" : [ %d, "
               "\"None\", %d, 1 ], \"DeviceNo\" : 1, \"NumberInMatrixs\" : 0, \"PortNo\" : 2, "
               "\"ProtocolName\" : \"Transparent\" } }",
               E(item.c_str()).c_str(), E(sid).c_str(), E(item.c_str()).c_str(), baudRate, dataBits);
}

// ---------------------------------------------------------------- receive buffer

bool NPC_C_PVM_DP_HZXM_RecvBuffer::Append(const uint8_t* data, size_t n) {
  // Returns before data is touched, so a null pointer is fine together with n = 0.
  if (n == 0) return true;
  // A single chunk above the cap could not be held even by an empty buffer. This is the one case
  // that returns false; the bytes held before go too, since the gap breaks the packet sequence.
  if (n > NPC_D_PVM_DP_HZXM_MAX_RECV_BUF) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_RecvBuffer %zu bytes at once above the cap, dropped.", n);
    Clear();
    inStep_ = false;
    return false;
  }
  // Here the old bytes are given up but the new chunk is kept, so the result is still true. With
  // the in-step flag cleared, the next parse has to scan for a packet start.
  if (Held() + n > NPC_D_PVM_DP_HZXM_MAX_RECV_BUF) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_RecvBuffer %zu bytes held without a packet, emptied.", Held());
    Clear();
    inStep_ = false;  // what follows begins anywhere in a packet
  }
  // Bytes move to the front only if nothing is held or the chunk would not fit behind end_. With a
  // buffer of 1000, begin_ 600, end_ 900 and n 200, the 300 held bytes move down and the chunk
  // fits without growing. Pointers into the buffer, such as a peeked media body, are stale after
  // Append.
  if (begin_ > 0 && (begin_ == end_ || end_ + n > buf_.size())) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // If room is still lacking, begin_ is 0 by now, so the new size is just held bytes plus n and
  // stays within the cap.
  if (end_ + n > buf_.size()) buf_.resize(end_ + n);
  std::memcpy(buf_.data() + end_, data, n);
  end_ += n;
  return true;
}

// Taking as much as is held, or more, empties the buffer, so begin_ cannot pass end_. Otherwise
// only begin_ advances and the bytes stay put until Append needs the room.
void NPC_C_PVM_DP_HZXM_RecvBuffer::Consume(size_t n) {
  if (n >= Held()) {
    Clear();
    return;
  }
  begin_ += n;
}

// ---------------------------------------------------------------- framing

NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_GetErrorNextFullPacket(NPC_C_PVM_DP_HZXM_RecvBuffer& rx) {
  // Looks for a position with the flag byte, a plausible length and id, and another flag byte
  // right behind the packet that length describes. On success this packet stands at the front and
  // the buffer is in step; it may still be rejected when its body is parsed.
  const size_t n = rx.Held();
  if (n < NPC_D_PVM_DP_HZXM_HEAD_LEN + 3) return NPC_FALSE;
  const uint8_t* p = rx.Data();
  size_t i = 0;
  // The bound keeps the head reads below inside the held bytes: the last position tried still has
  // a full head and three more bytes.
  for (; i + NPC_D_PVM_DP_HZXM_HEAD_LEN + 3 <= n; ++i) {
    if (p[i] != NPC_D_PVM_DP_HZXM_HEAD_FLAG) continue;
    uint32_t body = RdLe32(p + i + 16);
    uint16_t id = RdLe16(p + i + 14);
    // Flag bytes also turn up by chance inside bodies. These limits weed out most of them cheaply,
    // and the length limit also bounds how many bytes a false candidate can make the scan wait
    // for.
    if (body >= NPC_D_PVM_DP_HZXM_RESYNC_MAX_BODY || id > NPC_D_PVM_DP_HZXM_RESYNC_MAX_ID) continue;
    // With the 20-byte head, a candidate at 5 with a body of 100 has its confirming byte at 125,
    // so at least 126 bytes must be held.
    uint64_t next = uint64_t(i) + NPC_D_PVM_DP_HZXM_HEAD_LEN + body;
    // The confirming byte (the next packet's first) must be there: wait for
    // it, keeping this candidate and what follows.
    if (next >= n) break;
    // A refused candidate moves the scan on by one byte, not by its claimed length, since the real
    // packet may begin inside that stretch.
    if (p[next] != NPC_D_PVM_DP_HZXM_HEAD_FLAG) continue;
    if (i > 0) npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_GetErrorNextFullPacket %zu bytes dropped before a packet.", i);
    rx.Consume(i);
    rx.SetInStep(true);
    return NPC_TRUE;
  }
  // Positions already refused can never begin a packet, whatever comes
  // later: they go now, so a long run of garbage is scanned only once. A
  // candidate left at the front is still unconfirmed.
  rx.Consume(i);
  // The flag stays clear so that the next call confirms the front position again, even if it
  // already shows the flag byte.
  rx.SetInStep(false);
  return NPC_FALSE;
}

// Delivers the next good packet as a record. False means that more bytes are needed, not that
// something failed: bad packets are logged and skipped inside the loop. Each further pass has
// removed at least one byte, so the loop ends. Call it again after true, as several packets may be
// held.
NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(NPC_C_PVM_DP_HZXM_RecvBuffer& rx,
                                                   NPC_PVM_HZXM_BYTES& record) {
  for (;;) {
    if (rx.Held() == 0) return NPC_FALSE;
    // Out of step, a head at the front waits for its confirmation like any other.
    if ((!rx.InStep() || rx.Data()[0] != NPC_D_PVM_DP_HZXM_HEAD_FLAG) &&
        !NPC_F_PVM_DP_HZXM_PPR_GetErrorNextFullPacket(rx))
      return NPC_FALSE;
    if (rx.Held() < NPC_D_PVM_DP_HZXM_HEAD_LEN) return NPC_FALSE;
    // Added in 32 bits, a body length of 0xFFFFFFFF would wrap to 19 and look like a complete
    // packet.
    const uint64_t packetLen = uint64_t(RdLe32(rx.Data() + 16)) + NPC_D_PVM_DP_HZXM_HEAD_LEN;
    if (rx.Held() < packetLen) {
      // The limit matters only while the packet is incomplete: below it we wait for the rest, from
      // it on the length is taken as false, because waiting would block the stream. A packet that
      // is already held in full is parsed whatever its size.
      if (packetLen < NPC_D_PVM_DP_HZXM_MAX_PACKET_LEN) return NPC_FALSE;
      npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket iPacketLen >= 1024*1024*2.");
      rx.Consume(1);  // the scan looks for the next packet start behind it
      rx.SetInStep(false);
      continue;
    }
    const size_t len = size_t(packetLen);
    if (NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(rx.Data(), len, record)) {
      rx.Consume(len);
      return NPC_TRUE;
    }
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket packet of message %u, %zu bytes, dropped.",
              unsigned(RdLe16(rx.Data() + 14)), len);
    // Only the content was refused; the length still marks where the next packet begins, so the
    // whole packet goes and the buffer stays in step.
    rx.Consume(len);
  }
}

// Out of step the front may be the middle of a packet, so nothing is offered until
// ParserNextProPacket has found its place again.
bool NPC_F_PVM_DP_HZXM_PPR_PeekMediaPacket(const NPC_C_PVM_DP_HZXM_RecvBuffer& rx, NPC_WORD* id,
                                           const uint8_t** body, size_t* bodyLen, size_t* packetLen) {
  if (!rx.InStep()) return false;
  return NPC_F_PVM_DP_HZXM_PPR_PeekMediaPacket(rx.Data(), rx.Held(), id, body, bodyLen, packetLen);
}

// Finds a complete media packet at p without copying. The body pointer refers to the caller's
// bytes and is valid only as long as they stay in place. Nothing is consumed: the caller must
// remove packetLen bytes itself when done with the body.
bool NPC_F_PVM_DP_HZXM_PPR_PeekMediaPacket(const uint8_t* p, size_t n, NPC_WORD* id, const uint8_t** body,
                                           size_t* bodyLen, size_t* packetLen) {
  if (p == nullptr || n < NPC_D_PVM_DP_HZXM_HEAD_LEN) return false;
  if (p[0] != NPC_D_PVM_DP_HZXM_HEAD_FLAG || !NPC_F_PVM_DP_HZXM_IsMediaMessage(RdLe16(p + 14))) return false;
  const uint64_t len = uint64_t(RdLe32(p + 16)) + NPC_D_PVM_DP_HZXM_HEAD_LEN;
  // An incomplete packet looks the same to the caller as a non-media one: false, with the outputs
  // left untouched.
  if (len > n) return false;
  *id = RdLe16(p + 14);
  *body = p + NPC_D_PVM_DP_HZXM_HEAD_LEN;
  *bodyLen = size_t(len) - NPC_D_PVM_DP_HZXM_HEAD_LEN;
  *packetLen = size_t(len);
  return true;
}

// Swapping with an empty temporary gives the memory back at once; clear() would keep the capacity,
// which can be large after a media packet.
void NPC_F_PVM_DP_HZXM_PPR_ReleasePacketBuf(NPC_PVM_HZXM_BYTES& record) { NPC_PVM_HZXM_BYTES().swap(record); }

// ---------------------------------------------------------------- body parsers

namespace {

// Ties the reader handle to a scope, so that the different returns in ParserSinglePacket release
// it. Do not copy the struct: both copies would destroy the same handle.
struct JsonDoc {
  NPC_HANDLE h = nullptr;
  ~JsonDoc() { NPC_F_JSON_READER_DestroyJsonReader(h); }
};

// The record being built: head copy, body zeroed.
class Rec {
 public:
  Rec(NPC_PVM_HZXM_BYTES& out, const uint8_t* head, size_t bodySize, const char* parser, NPC_HANDLE doc)
      : out_(out), parser_(parser), doc_(doc) {
    // Zeroing means that fields a parser does not fill read back as 0 or as empty text.
    out_.assign(NPC_D_PVM_DP_HZXM_HEAD_LEN + bodySize, 0);
    std::memcpy(out_.data(), head, NPC_D_PVM_DP_HZXM_HEAD_LEN);
    // The copied head still holds the length of the JSON body. It is replaced so that it describes
    // the record's own body.
    WrLe32(out_.data() + 16, NPC_DWORD(bodySize));
  }
  // Fetch this pointer again after Grow, which may move the storage.
  uint8_t* Body() { return out_.data() + NPC_D_PVM_DP_HZXM_HEAD_LEN; }
  void Grow(size_t bodySize) {
    out_.resize(NPC_D_PVM_DP_HZXM_HEAD_LEN + bodySize, 0);
    WrLe32(out_.data() + 16, NPC_DWORD(bodySize));
  }
  // Stores four little-endian bytes at off, counted from the start of the body. A negative number
  // keeps its bit pattern, so -1 is stored as FF FF FF FF and RecInt returns -1. The caller must
  // keep off + 4 within the body.
  bool Int(const char* key, size_t off, NPC_INT* value = nullptr) {
    NPC_INT v = 0;
    if (NPC_F_JSON_READER_GetValueInt(doc_, key, &v) != NPC_D_JSON_RESULT_OK) return Fail(key);
    WrLe32(Body() + off, uint32_t(v));
    if (value) *value = v;
    return true;
  }
  // The spare byte keeps tmp terminated, but that terminator is not copied. A text that fills the
  // field therefore has no end mark in the record and must be read with the field size, as RecText
  // does.
  bool Text(const char* key, size_t off, size_t size) {
    std::vector<char> tmp(size + 1, 0);
    if (NPC_F_JSON_READER_GetValueString(doc_, key, tmp.data(), NPC_INT(size)) != NPC_D_JSON_RESULT_OK)
      return Fail(key);
    std::memcpy(Body() + off, tmp.data(), std::strlen(tmp.data()));
    return true;
  }
  // A text read up to limit characters and cut to fit size.
  bool TextCut(const char* key, size_t off, size_t size, size_t limit) {
    std::vector<char> tmp(limit + 1, 0);
    if (NPC_F_JSON_READER_GetValueString(doc_, key, tmp.data(), NPC_INT(limit)) != NPC_D_JSON_RESULT_OK)
      return Fail(key);
    // At most size - 1 characters are kept, so a zero byte ends the field: of 40 characters in a
    // field of 32, the first 31 remain.
    size_t n = std::min(std::strlen(tmp.data()), size - 1);
    std::memcpy(Body() + off, tmp.data(), n);
    return true;
  }
  bool Count(const char* key, NPC_INT* count) {
    if (NPC_F_JSON_READER_QueryClildNodeNum(doc_, key, count) != NPC_D_JSON_RESULT_OK) return Fail(key);
    return true;
  }
  // Returns false so that a parser can log and leave in one statement. Only the key is logged, not
  // its value.
  bool Fail(const char* key) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserBody_%s get value %s fail.", parser_, key);
    return false;
  }

 private:
  NPC_PVM_HZXM_BYTES& out_;
  const char* parser_;
  NPC_HANDLE doc_;
};

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Maps an item name to the code stored in the record, with 0 for unknown names, which makes
// ParseBody refuse the answer. System information has its own two names, checked apart from the
// configuration names.
NPC_INT ConfigItemCode(NPC_WORD id, const char* name) {
  if (id == NPC_D_PVM_DP_HZXM_C2_SYSINFO_RSP) {
    if (std::strcmp(name, "WifiAP") == 0) return 104;
    if (std::strcmp(name, "StorageInfo") == 0) return 105;
    return 0;
  }
  if (std::strcmp(name, "NetWork.NetCommon") == 0) return 101;
  if (std::strcmp(name, "NetWork.NetDHCP") == 0) return 102;
  if (std::strcmp(name, "NetWork.Wifi") == 0) return 103;
  // These names may carry a suffix: Detect.MotionDetect.[0] gives 201. The names above must match
  // exactly, so NetWork.NetCommon.[0] gives 0. No entry is the start of another one, so their
  // order does not matter; keep that in mind when adding.
  struct { const char* prefix; NPC_INT code; } const prefixes[] = {
      {"Simplify.Encode", 106},     {"NetWork.NetEmail", 107},  {"Detect.MotionDetect", 201},
      {"Detect.BlindDetect", 202},  {"Detect.LossDetect", 203}, {"Alarm.LocalAlarm", 204},
      {"Camera.Param", 301},        {"AVEnc.VideoWidget", 302},
  };
  for (const auto& p : prefixes)
    if (StartsWith(name, p.prefix)) return p.code;
  return 0;
}

// Builds the record for one message id. The field reads are chained with &&, so the first one that
// fails ends the parse with false, and out may then be partly filled. The offsets are a contract
// with the code that reads the records.
bool ParseBody(NPC_WORD id, const uint8_t* packet, size_t len, NPC_HANDLE doc, NPC_PVM_HZXM_BYTES& out) {
  const size_t bodyLen = len - NPC_D_PVM_DP_HZXM_HEAD_LEN;
  switch (id) {
    case NPC_D_PVM_DP_HZXM_C1_LOGIN_RSP: {
      Rec r(out, packet, NPC_D_HZXM_REC_LOGIN_SIZE, "C1_LOGIN_RSP", doc);
      NPC_INT ret = 0;
      if (!r.Int("Ret", NPC_D_HZXM_REC_LOGIN_RET, &ret)) return false;
      // A refused login is still a good record: the caller gets the code in Ret, and the remaining
      // fields stay zero.
      if (ret != NPC_D_PVM_DP_HZXM_RET_OK) return true;
      return r.Int("AliveInterval", NPC_D_HZXM_REC_LOGIN_ALIVE) &&
             r.Int("ChannelNum", NPC_D_HZXM_REC_LOGIN_CHNUM) &&
             r.Int("ExtraChannel", NPC_D_HZXM_REC_LOGIN_EXTRACH) &&
             r.Text("DeviceType ", NPC_D_HZXM_REC_LOGIN_DEVTYPE, 12) &&
             r.Text("SessionID", NPC_D_HZXM_REC_LOGIN_SID, 32);
    }
    case NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ: {
      Rec r(out, packet, 64, "C1_KEEPALIVE_REQ", doc);
      return r.Text("Name", 0, 32) && r.Text("SessionID", 32, 32);
    }
    case NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_RSP:
    case NPC_D_PVM_DP_HZXM_C13_PTZ_RSP:
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_SET_RSP: {
      // Name comes first here and SessionID second, the reverse of the next group. Both have Ret
      // at 64, so mixing up the layouts swaps name and session without an error.
      Rec r(out, packet, 68, "NAME_SID_RET", doc);
      return r.Text("Name", 0, 32) && r.Text("SessionID", 32, 32) && r.Int("Ret", 64);
    }
    case NPC_D_PVM_DP_HZXM_C14_MONITOR_RSP:
    case NPC_D_PVM_DP_HZXM_C14_MONITOR_CLAIM_RSP:
    case NPC_D_PVM_DP_HZXM_C15_PLAY_RSP:
    case NPC_D_PVM_DP_HZXM_C15_PLAY_CLAIM_RSP:
    case NPC_D_PVM_DP_HZXM_C16_TALK_CLAIM_RSP:
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_SET_RSP: {
      Rec r(out, packet, NPC_D_HZXM_REC_SIDNAME_SIZE, "SID_NAME_RET", doc);
      return r.Text("SessionID", 0, 32) && r.Text("Name", 32, 32) && r.Int("Ret", 64);
    }
    case NPC_D_PVM_DP_HZXM_C16_TALK_RSP: {
      // Uses the layout of the group above but does not ask for Name, so the 32 bytes at offset 32
      // stay zero.
      Rec r(out, packet, NPC_D_HZXM_REC_SIDNAME_SIZE, "C16_TALK_RSP", doc);
      return r.Text("SessionID", 0, 32) && r.Int("Ret", 64);
    }
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_GET_RSP: {
      // Room for the largest number of titles is taken at once, so unused slots are empty and the
      // record size does not depend on the answer.
      Rec r(out, packet, NPC_D_HZXM_REC_TITLES_LIST + 64 * NPC_D_HZXM_MAX_TITLES, "C3_CONFIG_CHANNELTILE_GET_RSP", doc);
      NPC_INT count = 0;
      if (!r.Text("Name", 0, 32) || !r.Text("SessionID", 32, 32) || !r.Int("Ret", 64) ||
          !r.Count("ChannelTitle", &count))
        return false;
      if (count < 0) count = 0;
      // Titles beyond the room are dropped without failing the answer. The count stored below is
      // the limited one and matches the slots that are filled.
      if (count > NPC_INT(NPC_D_HZXM_MAX_TITLES)) count = NPC_INT(NPC_D_HZXM_MAX_TITLES);
      WrLe32(r.Body() + NPC_D_HZXM_REC_TITLES_COUNT, uint32_t(count));
      for (NPC_INT i = 0; i < count; ++i) {
        char key[32];
        std::snprintf(key, sizeof(key), "ChannelTitle[%d]", i);
        // The third title (i = 2) is read from ChannelTitle[2] and lands 128 bytes into the list.
        if (!r.Text(key, NPC_D_HZXM_REC_TITLES_LIST + 64 * size_t(i), 64)) return false;
      }
      return true;
    }
    case NPC_D_PVM_DP_HZXM_C17_FILESEARCH_RSP: {
      Rec r(out, packet, NPC_D_HZXM_REC_FILES_LIST, "C17_FILESEARCH_RSP", doc);
      NPC_INT ret = 0, count = 0;
      // The session text may be longer than its field here: up to 128 characters are read and the
      // first 31 kept, where Text reads with the field size as its limit.
      if (!r.TextCut("SessionID", 0, 32, 128) || !r.Int("Ret", NPC_D_HZXM_REC_FILES_RET, &ret)) return false;
      // A device that found nothing leaves the list out.
      if (ret == NPC_D_PVM_DP_HZXM_RET_OK &&
          NPC_F_JSON_READER_QueryClildNodeNum(doc, "OPFileQuery", &count) != NPC_D_JSON_RESULT_OK)
        count = 0;
      // A refused search gives a record with its Ret code and no files, not a failed parse.
      if (ret != NPC_D_PVM_DP_HZXM_RET_OK || count < 0) count = 0;
      // Every element needs at least a few bytes of text: a count above that is false.
      if (uint64_t(count) > bodyLen) return r.Fail("OPFileQuery");
      // The record grows with each element read, never for a count alone: a
      // list of empty elements fails at its first.
      for (NPC_INT i = 0; i < count; ++i) {
        // An element holds two numbers, the name from 8, the times from 136 and 156, and the
        // length at 176: 8 + 128 = 136, 136 + 20 = 156, 156 + 20 = 176.
        size_t base = NPC_D_HZXM_REC_FILES_LIST + NPC_D_HZXM_REC_FILE_SIZE * size_t(i);
        r.Grow(base + NPC_D_HZXM_REC_FILE_SIZE);
        char key[64];
        // The lambda refills one shared buffer and returns it, so a key is valid only until the
        // next call. That works because the reads below run one after another. After a failed
        // FileLength read, key still holds that name for the log.
        auto k = [&](const char* field) {
          std::snprintf(key, sizeof(key), "OPFileQuery[%d]/%s", i, field);
          return key;
        };
        if (!r.Int(k("DiskNo"), base) || !r.Int(k("SerialNo"), base + 4) ||
            !r.Text(k("FileName"), base + 8, 128) || !r.Text(k("BeginTime"), base + 136, 20) ||
            !r.Text(k("EndTime"), base + 156, 20))
          return false;
        char hex[33] = {};
        if (NPC_F_JSON_READER_GetValueString(doc, k("FileLength"), hex, 32) != NPC_D_JSON_RESULT_OK)
          return r.Fail(key);
        // The length arrives as hexadecimal text, with or without 0x: 0x00000400 is stored as
        // 1024. Text that does not start with a hexadecimal number gives 0.
        WrLe32(r.Body() + base + 176, uint32_t(std::strtoul(hex, nullptr, 16)));
      }
      // Written last, when as many elements have been read as the count says.
      WrLe32(r.Body() + NPC_D_HZXM_REC_FILES_COUNT, uint32_t(count));
      return true;
    }
    case NPC_D_PVM_DP_HZXM_C18_SYSMANAGER_RSP:
    case NPC_D_PVM_DP_HZXM_C19_DSIKMANAGER_RSP:
    case NPC_D_PVM_DP_HZXM_C20_MODIFYPASSWORD_RSP:
    case NPC_D_PVM_DP_HZXM_C21_GUARD_RSP:
    case NPC_D_PVM_DP_HZXM_C21_UNGUARD_RSP: {
      // A shorter layout without a name: Ret follows the session directly at 32, not at 64.
      Rec r(out, packet, 36, "SID_RET", doc);
      return r.Text("SessionID", 0, 32) && r.Int("Ret", 32);
    }
    case NPC_D_PVM_DP_HZXM_C18_TIMEQUERY_RSP: {
      Rec r(out, packet, 48, "C18_TIMEQUERY_RSP", doc);
      if (!r.Text("SessionID", 0, 32) || !r.Int("Ret", 32)) return false;
      char text[64] = {};
      if (NPC_F_JSON_READER_GetValueString(doc, "OPTimeQuery", text, sizeof(text)) != NPC_D_JSON_RESULT_OK ||
          text[0] == 0)
        return r.Fail("OPTimeQuery");
      // Starts zeroed, so a part that the conversion leaves alone is stored as 0.
      _NPC_S_TD_DATE_TIME t{};
      NPC_F_SYS_StrTime_To_TdTime(text, &t);
      uint8_t* p = r.Body() + NPC_D_HZXM_REC_TIME_VALUE;
      // The time is laid out by hand in twelve bytes (2 + 2 + 1 + 1 + 1 + 1 + 4), so the record
      // does not depend on the padding of the struct.
      WrLe16(p, t.usYear);
      WrLe16(p + 2, t.usMonth);
      p[4] = t.ucDay;
      p[5] = t.ucHour;
      p[6] = t.ucMinute;
      p[7] = t.ucSecond;
      WrLe32(p + 8, uint32_t(t.iMinSecond));
      return true;
    }
    case NPC_D_PVM_DP_HZXM_C21_ALARM_REQ: {
      Rec r(out, packet, NPC_D_HZXM_REC_ALARM_SIZE, "C21_ALARM_REQ", doc);
      // The slash in a key leads into the nested AlarmInfo object; SessionID lies beside that
      // object at the top level.
      return r.Text("SessionID", 0, 32) && r.Int("AlarmInfo/Channel", NPC_D_HZXM_REC_ALARM_CHANNEL) &&
             r.Text("AlarmInfo/Event", NPC_D_HZXM_REC_ALARM_EVENT, 32) &&
             r.Text("AlarmInfo/StartTime", NPC_D_HZXM_REC_ALARM_START, 20) &&
             r.Text("AlarmInfo/Status", NPC_D_HZXM_REC_ALARM_STATUS, 20);
    }
    case NPC_D_PVM_DP_HZXM_C2_SYSINFO_RSP:
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_GET_RSP: {
      const bool sys = id == NPC_D_PVM_DP_HZXM_C2_SYSINFO_RSP;
      const size_t fixed = sys ? NPC_D_HZXM_REC_SYSINFO_FIXED : NPC_D_HZXM_REC_CONFIG_FIXED;
      // The record is a fixed part followed by a copy of the JSON text, because the items differ
      // too much for one set of fixed fields.
      Rec r(out, packet, fixed + bodyLen, sys ? "C2_SYSINFO_RSP" : "C3_CONFIG_GET_RSP", doc);
      // The text length sits in the last four bytes of the fixed part, right before the text. A
      // reader needs it, since the copy has no terminator.
      WrLe32(r.Body() + fixed - 4, uint32_t(bodyLen));
      std::memcpy(r.Body() + fixed, packet + NPC_D_PVM_DP_HZXM_HEAD_LEN, bodyLen);
      NPC_INT ret = 0;
      if (!r.Text("SessionID", 0, 32) || !r.Int("Ret", NPC_D_HZXM_REC_CFG_RET, &ret)) return false;
      // On a refusal the item code stays 0 and the name is not read, but the text is already in
      // the record.
      if (ret != NPC_D_PVM_DP_HZXM_RET_OK) return true;
      char name[64] = {};
      if (NPC_F_JSON_READER_GetValueString(doc, "Name", name, sizeof(name)) != NPC_D_JSON_RESULT_OK)
        return r.Fail("Name");
      NPC_INT code = ConfigItemCode(id, name);
      if (code == 0) {
        npc::LogF(2, sys ? "NPC_F_PVM_DP_HZXM_PPR_ParserBody_C2_SYSINFO_RSP sName error."
                         : "NPC_F_PVM_DP_HZXM_PPR_ParserBody_C3_CONFIG_GET_RSP sName error.");
        return false;
      }
      WrLe32(r.Body() + NPC_D_HZXM_REC_CFG_ITEM, uint32_t(code));
      // The item itself must parse, or the whole answer goes; its fields are
      // read again from the text kept in the record when it is used.
      _NPC_S_PVM_DP_HZXM_CFG_ITEM item;
      return NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswerDoc(doc, sys, &item);
    }
    default:
      npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket usMessageId error, usMessageId: %d.", int(id));
      return false;
  }
}

}  // namespace

// Takes exactly one packet and fills record in one of three forms: a full copy for media, a bare
// head for messages whose body is not used, or the fields parsed from JSON. After false the
// content of record must not be used.
NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(const uint8_t* packet, size_t len,
                                                  NPC_PVM_HZXM_BYTES& record) {
  _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
  // Read must succeed before the body length is looked at. The length has to match exactly, so a
  // short buffer and one with bytes of a following packet are both refused. ParseBody relies on
  // this when it subtracts the head length.
  if (packet == nullptr || !_NPC_S_PVM_DP_HZXM_PRO_HEAD::Read(packet, len, &h) ||
      uint64_t(h.dwBodyLen) + NPC_D_PVM_DP_HZXM_HEAD_LEN != len) {
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket packet length %zu error.", len);
    return NPC_FALSE;
  }
  const NPC_WORD id = h.usMessageId;
  if (NPC_F_PVM_DP_HZXM_IsMediaMessage(id)) {
    record.assign(packet, packet + len);
    return NPC_TRUE;
  }
  // For these messages the arrival itself is all that is passed on; their body is not parsed.
  if (id == NPC_D_PVM_DP_HZXM_C15_PLAY_EOF || id == NPC_D_PVM_DP_HZXM_C17_TIMESECT_FILESEARCH_RSP ||
      id == NPC_D_PVM_DP_HZXM_C27_RS485_WRITE_RSP || id == NPC_D_PVM_DP_HZXM_C27_TRANSPARENT_COMM_RSP) {
    record.assign(packet, packet + NPC_D_PVM_DP_HZXM_HEAD_LEN);
    // The body was left out, so the copied head must not go on announcing it.
    WrLe32(record.data() + 16, 0);
    return NPC_TRUE;
  }
  // The body has no terminator on the wire, while the JSON reader takes a C string; the copy
  // supplies one.
  std::string text(reinterpret_cast<const char*>(packet) + NPC_D_PVM_DP_HZXM_HEAD_LEN, h.dwBodyLen);
  JsonDoc doc;
  doc.h = NPC_F_JSON_READER_CreateJsonReader(text.c_str());
  if (doc.h == nullptr) {
    // The text itself may hold keys and passwords: only its id and length go to the log.
    npc::LogF(2, "NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket NPC_F_JSON_READER_CreateJsonReader fail, "
                 "message %u, %u bytes.", unsigned(id), h.dwBodyLen);
    return NPC_FALSE;
  }
  return ParseBody(id, packet, len, doc.h, record) ? NPC_TRUE : NPC_FALSE;
}

// ---------------------------------------------------------------- addresses

NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_TransXmIpaddrStrToCommIpaddrStr(const char* xm, char* out) {
  // Expects 0x and eight hexadecimal digits, two per number, with the last number of the dotted
  // form first. The pairs 01 02 03 04 come out as 4, 3, 2, 1. On false out is left untouched.
  if (xm == nullptr || out == nullptr || std::strlen(xm) != 10 || xm[0] != '0' || xm[1] != 'x') return NPC_FALSE;
  unsigned oct[4];
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = xm[2 + 2 * i + k];
      unsigned d;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else return NPC_FALSE;
      v = v * 16 + d;
    }
    oct[i] = v;
  }
  // out needs 16 bytes: four numbers of up to three digits, three dots and the terminator.
  std::snprintf(out, 16, "%u.%u.%u.%u", oct[3], oct[2], oct[1], oct[0]);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_TransCommIpaddrStrToXmIpaddrStr(const char* dotted, char* out) {
  if (dotted == nullptr || out == nullptr) return NPC_FALSE;
  unsigned a, b, c, d;
  char tail;
  // The extra %c catches trailing characters: it would raise the result to 5, so 4 means the text
  // ended after the fourth number. Three digits still allow values such as 300, hence the range
  // tests.
  if (std::sscanf(dotted, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
      c > 255 || d > 255)
    return NPC_FALSE;
  // The reverse of the function above, last number first, with two digits each: 5 becomes 05. out
  // needs 11 bytes, ten characters and the terminator.
  std::snprintf(out, 11, "0x%2.2X%2.2X%2.2X%2.2X", d, c, b, a);
  return NPC_TRUE;
}

// off counts from the start of the body, as in ParseBody. A field outside the record gives 0, for
// example in a record that is only a head, so a missing number cannot be told from a stored 0.
NPC_INT NPC_F_PVM_DP_HZXM_RecInt(const NPC_PVM_HZXM_BYTES& record, size_t off) {
  size_t at = NPC_D_PVM_DP_HZXM_HEAD_LEN + off;
  if (at + 4 > record.size()) return 0;
  return NPC_INT(RdLe32(record.data() + at));
}

// The whole field must lie within the record, otherwise the result is empty. size must be the
// field size used by the parser, since a full field has no terminator.
std::string NPC_F_PVM_DP_HZXM_RecText(const NPC_PVM_HZXM_BYTES& record, size_t off, size_t size) {
  size_t at = NPC_D_PVM_DP_HZXM_HEAD_LEN + off;
  if (at + size > record.size()) return {};
  return npc::RdFixedStr(record.data() + at, size);
}
