/*
 * Turns the byte streams of two device families into media frames, each with a filled frame head.
 * One path wraps DhStreamParser behind a handle: bytes go in through AddMediaData, and
 * GetFrameData is then called until it returns 0, using FillHead to translate each frame. The
 * other path, ZlavParser::Feed, does its own reassembly: it appends a piece to a buffer that lives
 * across calls, cuts out complete ZLAV frames and pushes them to a callback. Both leave out frames
 * that have no payload or a type they cannot map.
 */
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_StreamParser.h"

#include <cstring>
#include <string_view>

#include "media/streamparser/DhStreamParser.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_ProMsg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

// The caller gets either a complete handle or null: when the inner parser cannot be allocated, the
// outer struct is freed again.
_NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* NPC_F_PVM_DP_HZDH_SP_CreateDhStreamParserModule() {
  auto* h = new (std::nothrow) _NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA;
  if (h == nullptr) return nullptr;
  h->pParser.reset(new (std::nothrow) DhStreamParser(0, 0));
  if (!h->pParser) {
    delete h;
    return nullptr;
  }
  return h;
}

// Deleting the handle also deletes the parser through its unique_ptr. That needs the full
// DhStreamParser type, which is included here but only forward declared in the header. Null is
// allowed.
void NPC_F_PVM_DP_HZDH_SP_DestroyDhStreamParserModule(_NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* h) { delete h; }

NPC_BOOL NPC_F_PVM_DP_HZDH_SP_AddMediaData(_NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* h, const uint8_t* data,
                                           size_t len) {
  // The upper limit keeps the length within a positive signed 32-bit value.
  if (h == nullptr || !h->pParser || data == nullptr || len == 0 || len > 0x7FFFFFFF) return 0;
  // The parser reads the chunk only; its interface is not const.
  return h->pParser->InputData(const_cast<uint8_t*>(data), static_cast<unsigned long>(len)) == 0;
}

// Codec checks come before any field is set, so a false return leaves *head in its freshly reset
// state.
bool NPC_F_PVM_DP_HZDH_SP_FillHead(const DH_FRAME_INFO& f, _NPC_S_MON_MEDIA_FRAME_HEAD* head) {
  *head = _NPC_S_MON_MEDIA_FRAME_HEAD{};
  if (f.nLength == 0 || f.pContent == nullptr) return false;
  if (f.nType == DH_FRAME_TYPE_VIDEO) {
    if (f.nEncodeType != 2 && f.nEncodeType != 4) return false;
    head->dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
    head->dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
    head->dwWidth = NPC_DWORD(f.nWidth);
    head->dwHeight = NPC_DWORD(f.nHeight);
    head->dwFrameRate = f.nFrameRate;
    head->dwFrameType = f.nSubType == DH_FRAME_KEY ? NPC_D_MON_FRAME_TYPE_I : NPC_D_MON_FRAME_TYPE_P;
  } else if (f.nType == DH_FRAME_TYPE_AUDIO) {
    NPC_DWORD codec = 0;
    // Several device codes share one head code, and an unlisted code makes the frame undeliverable
    // instead of passing on a wrong codec.
    switch (f.nEncodeType) {
      case 7: case 8: case 9: case 11: case 12: case 14: case 30:
        codec = NPC_D_MON_AUDIO_CODEC_G711A;
        break;
      case 10:
        codec = NPC_D_MON_AUDIO_CODEC_G711U;
        break;
      case 13:
        codec = NPC_D_MON_AUDIO_CODEC_IMA_ADPCM;
        break;
      case 20:
        codec = NPC_D_MON_AUDIO_CODEC_DEV2;
        break;
      default:
        return false;
    }
    head->dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
    head->dwAudioCodec = codec;
    head->dwAudioParam1 = NPC_DWORD(f.nBitsPerSample);
    head->dwAudioParam2 = NPC_DWORD(f.nSamplesPerSecond);
    head->dwAudioParam3 = NPC_DWORD(f.nChannels);
  } else {
    return false;
  }
  time_t t = NPC_F_SYS_TimeParam_To_Timet(f.nYear, NPC_INT(f.nMonth), NPC_INT(f.nDay), NPC_INT(f.nHour),
                                          NPC_INT(f.nMinute), NPC_INT(f.nSecond));
  // A negative time becomes 0, since the cast to unsigned would turn it into a huge timestamp.
  head->dwTimeStamp = t < 0 ? 0 : NPC_DWORD(t);
  head->dwDataLen = f.nLength;
  return true;
}

NPC_BOOL NPC_F_PVM_DP_HZDH_SP_GetFrameData(_NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* h,
                                           _NPC_S_MON_MEDIA_FRAME_HEAD* head, const uint8_t** payload,
                                           size_t* len) {
  if (h == nullptr || !h->pParser || head == nullptr || payload == nullptr || len == nullptr) return 0;
  while (DH_FRAME_INFO* f = h->pParser->GetNextFrame()) {
    if (!NPC_F_PVM_DP_HZDH_SP_FillHead(*f, head)) continue;  // skipped; the next ones stay
    *payload = f->pContent;
    *len = f->nLength;
    return 1;
  }
  return 0;
}

void NPC_C_PVM_DP_HZDH_ZlavParser::Feed(const uint8_t* data, size_t len, const Sink& sink) {
  if (data == nullptr || len == 0) return;
  // When the append fails, everything held is dropped, including a half-received frame. Parsing
  // picks up again at the next ZLAV sign.
  if (!buf_.Append(data, len)) {
    NPC_F_LOG_SR_WriteLog("NPC_F_PVM_HZDH_FRAME_ParserMediaDataToUp reassembly buffer full, dropped.", 2);
    buf_.Clear();
    return;
  }
  // An audio frame without a codec byte reuses the last one seen during this call. Until one is
  // seen, G711A is assumed.
  bool haveAudioCodec = false;
  uint8_t lastAudioCodec = 0;
  for (;;) {
    if (buf_.Size() < npc::hzdh::kZlavHead) return;
    std::string_view held(reinterpret_cast<const char*>(buf_.Data()), buf_.Size());
    size_t at = held.find("ZLAV");
    if (at == std::string_view::npos) {
      // The sign may be split between two pieces, for example "ZLA" now and "V" next time, so the
      // tail has to stay.
      buf_.KeepTail(kKeepWithoutSign);
      return;
    }
    if (at > 0) buf_.Consume(at);
    // Consuming the bytes before the sign may have left less than a whole head.
    if (buf_.Size() < npc::hzdh::kZlavHead) return;  // the whole head first
    npc::ByteReader r(buf_.Data(), buf_.Size());
    r.Skip(4);
    const uint8_t type = r.U8();
    r.Skip(3);
    r.Le32();  // frame counter
    const uint32_t n = r.Le32();
    const uint32_t packed = r.Le32();
    r.Skip(2);
    const uint8_t e = r.U8();
    // The last test also protects payloadLen below, an unsigned subtraction that would wrap for a
    // frame shorter than its head, extension and trailer.
    if (n == 0 || n > kMaxFrame || n < npc::hzdh::kZlavHead + e + npc::hzdh::kZlavTrailer) {
      NPC_F_LOG_SR_WriteLog("NPC_F_PVM_HZDH_FRAME_ParserMediaDataToUp uiPacketSize error.", 2);
      ++badLengths_;
      // The length cannot be used to jump ahead, so only the 4 sign bytes go and the search
      // restarts right behind them.
      buf_.Consume(4);
      continue;
    }
    // The frame is incomplete; its bytes stay buffered and the head is parsed again on the next
    // Feed.
    if (buf_.Size() < n) return;
    const uint8_t* f = buf_.Data();
    _NPC_S_MON_MEDIA_FRAME_HEAD head;
    bool media = true;
    if (type == 0xF0) {
      if (e == 8 || e == 4) {
        lastAudioCodec = f[e == 8 ? 30 : 26];
        haveAudioCodec = true;
      }
      head.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
      head.dwAudioCodec = haveAudioCodec && lastAudioCodec == 10 ? NPC_D_MON_AUDIO_CODEC_G711U
                                                                 : NPC_D_MON_AUDIO_CODEC_G711A;
    } else if (type == 0xFC) {
      head.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
      head.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
      head.dwFrameType = NPC_D_MON_FRAME_TYPE_P;
    } else if (type == 0xFD) {
      head.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
      head.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
      head.dwFrameType = NPC_D_MON_FRAME_TYPE_I;
      if (e == 8) head.dwFrameRate = f[31];
      if (e == 4) head.dwFrameRate = f[27];
    } else {
      // Frames of other types are still consumed by their full length, which keeps the stream
      // aligned.
      media = false;
    }
    const size_t payloadLen = n - npc::hzdh::kZlavHead - e - npc::hzdh::kZlavTrailer;
    if (media && payloadLen > 0) {
      head.dwTimeStamp = npc::hzdh::PackedTimeToTimet(packed);
      head.dwDataLen = NPC_DWORD(payloadLen);
      // The payload pointer refers to buf_ and is valid only during the callback, because Consume
      // follows. A sink that needs the bytes longer must copy them.
      sink(head, f + npc::hzdh::kZlavHead + e, payloadLen);
    }
    buf_.Consume(n);
  }
}
