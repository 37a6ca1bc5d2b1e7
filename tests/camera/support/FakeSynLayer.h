// A scripted stand-in for the bus's synchronous transaction layer: it
// records every order a camera sends, answers from a script (by default the
// request echoed back with result 0), and fires the camera callbacks the
// way the layer does, under one mutex, on the calling thread.
//
// The fake is its own layer handle: pass the object as the bus facade and
// Api() as the camera's table.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/camera/NPC_VPI_NXTP_SynApi.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace npc::test {

class FakeSynLayer {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Call {
    NPC_DWORD orderId = 0;
    NPC_DWORD vendorId = 0;
    Bytes body;
    NPC_INT waitMs = 0;
    bool noWait = false;
  };
  struct Reply {
    NPC_INT ret = 0;                // the layer's return value
    NPC_INT result = 0;             // the answer's own result
    std::optional<Bytes> body;      // default: the request echoed
  };
  using Handler = std::function<Reply(const Bytes& request)>;

  static const _NPC_S_VPI_NXTP_SYN_API* Api();
  NPC_HANDLE Syn() { return this; }

  // Answers for one order id: queued replies first, then the handler,
  // then the echo.
  void Queue(NPC_DWORD orderId, Reply r);
  void Handle(NPC_DWORD orderId, Handler h);
  void SetSendOk(bool ok) { sendOk_ = ok; }
  void SetCreateOk(bool ok) { createOk_ = ok; }

  std::vector<Call> Calls();
  std::vector<Call> CallsOf(NPC_DWORD orderId);
  void ClearCalls();
  NPC_DWORD CameraId();  // 0 when no record exists
  int Deleted();         // records deleted so far

  // Events, as the layer hands them to the camera.
  void Media(NPC_INT kind, NPC_DWORD value, const Bytes& head64, const Bytes& payload);
  void Alarm(const Bytes& record96);
  void Timer();
  void State(NPC_INT kind, NPC_DWORD a, NPC_DWORD b, const char* text);
  void Port(const Bytes& data);

 private:
  // The layer's own camera record.
  using Camera = _NPC_S_NXTP_SYN_CAMERA_DATA;

  static NPC_DWORD CreateCameraData(NPC_HANDLE syn, NPC_VPI_NXTP_SYN_MEDIA_CALLBACK media,
                                    void* mediaUser, NPC_VPI_NXTP_SYN_ALARM_CALLBACK alarm,
                                    void* alarmUser, NPC_VPI_NXTP_SYN_TIMER_CALLBACK timer,
                                    void* timerUser, NPC_VPI_NXTP_SYN_STATE_CALLBACK state,
                                    void* stateUser, NPC_VPI_NXTP_SYN_PORT_DATA_CALLBACK port,
                                    void* portUser);
  static void DeleteCameraData(NPC_HANDLE syn, NPC_DWORD id);
  static NPC_INT CallRemoteProcess(NPC_HANDLE syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                                   const NPC_BYTE* body, NPC_INT bodyLen, NPC_INT* result,
                                   NPC_BYTE** answerBuf, NPC_INT* answerBufSize,
                                   NPC_INT* answerLen, NPC_INT waitMs);
  static NPC_BOOL SendRequData(NPC_HANDLE syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                               const NPC_BYTE* body, NPC_INT bodyLen, NPC_DWORD* transId,
                               NPC_INT waitMs);
  static void ReleaseDataBuf(NPC_BYTE* buffer);

  std::mutex mu_;       // the layer's mutex: callbacks run under it
  std::mutex callsMu_;  // the record of calls and the script
  std::vector<Call> calls_;
  std::map<NPC_DWORD, std::deque<Reply>> queued_;
  std::map<NPC_DWORD, Handler> handlers_;
  bool sendOk_ = true;
  bool createOk_ = true;
  std::optional<Camera> camera_;
  NPC_DWORD nextId_ = 0x00010000;
  int deleted_ = 0;
};

// Helpers for tests: a date-time, and a 64-byte frame head of the given kind.
_NPC_S_TD_DATE_TIME DateTime(int y, int mo, int d, int h, int mi, int s);
std::vector<uint8_t> FrameHead(NPC_DWORD kind, NPC_DWORD frameType = 1, NPC_DWORD width = 0,
                               NPC_DWORD height = 0);

}  // namespace npc::test
