// The library's process-wide log.
//
// NPC_F_LOG_SR_WriteLog reports a failure (level 2 in the library's calls),
// NPC_F_LOG_SR_ShowInfo progress (level 3). Each call makes one line
// "HH:MM:SS    [head]  message" that may go to a daily file (or one named
// file), to the console, to the log-listen service and to the log upload
// client, and one 536-byte record on an external queue the application may
// read. Lines and records are UTF-8. Logging never fails its caller.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "npc/runtime/NPC_TypeDefs.h"

// Record put on the external queue (536 bytes; read whole by the application).
struct _NPC_S_LOG_SR_QUEUE_DATA {
  NPC_CHAR szTime[20];   // "%Y-%m-%d %H:%M:%S", NUL-terminated, rest zero
  NPC_INT iLevel;        // level passed to WriteLog; 3 for ShowInfo
  NPC_CHAR szText[512];  // "%s  %s": time, two blanks, message cut to 489 bytes
};
static_assert(sizeof(_NPC_S_LOG_SR_QUEUE_DATA) == 536, "log record is 536 bytes");

inline constexpr int NPC_D_LOG_MAX_LISTEN_CLIENTS = 100;
inline constexpr int NPC_D_LOG_RECORD_TEXT_MAX = 489;
inline constexpr int NPC_D_LOG_DAILY_MAX_LINES = 500000;

struct _NPC_S_LOG_CLIENT_TCP_CONN_DATA {
  NPC_BOOL bUsed;
  NPC_INT hSock;
};

// The log upload client (one at a time; see NPC_LOG_Service).
struct _NPC_S_LOG_UPCLIENT_WORKDATA {
  std::atomic<NPC_BOOL> bRunFlag{0};
  NPC_HANDLE hThread = nullptr;
  NPC_INT hSock = 0;  // 0: not connected
  NPC_CHAR szIdentity1[32] = {};
  NPC_CHAR szIdentity2[32] = {};
  NPC_CHAR szServerIp[16] = {};
  NPC_USHORT usServerPort = 0;
  NPC_UINT64 lastConnectMs = 0;  // library clock of the last attempt
  NPC_INT iRetryIntervalSec = 2;
  bool bTriedOnce = false;
  NPC_HANDLE hLineQueue = nullptr;  // capacity 200
  NPC_BYTE* pSendBuf = nullptr;
  NPC_INT iSendBufSize = 0;
  NPC_INT iSendDataLen = 0;
};

class NPC_C_LOG_SR_DATA {
 public:
  NPC_C_LOG_SR_DATA() = default;
  ~NPC_C_LOG_SR_DATA() = default;

  std::mutex mutex;  // the log mutex

  NPC_HANDLE hRecvLogQueue = nullptr;  // external record queue (not owned)
  bool bSingleFileMode = false;
  std::string singleFileName;
  NPC_UINT64 maxSingleFileBytes = 0;  // 0: no limit
  std::string logDir;
  std::string checkedDir;  // the directory last created (done once per setting)
  std::string curDate;     // "%Y%m%d" of the current daily file
  NPC_INT lineCount = 0;
  bool bWriteToFile = true;
  bool bConsoleOff = false;
  bool bEnglishHead = false;
  bool bInfoWriteFile = false;
  std::string lineBuf;  // reused by every call

  // Log-listen service (run by NPC_LOG_Service).
  bool bServiceRunning = false;
  std::atomic<NPC_BOOL> bServiceRunFlag{0};
  NPC_HANDLE hServiceThread = nullptr;
  NPC_USHORT usServicePort = 0;
  NPC_INT hListenSock = -1;
  bool bSocketLibInit = false;
  _NPC_S_LOG_CLIENT_TCP_CONN_DATA clients[NPC_D_LOG_MAX_LISTEN_CLIENTS] = {};
  NPC_HANDLE hServiceQueue = nullptr;  // capacity 10000
  NPC_BYTE* pServiceSendBuf = nullptr;
  NPC_INT iServiceSendBufSize = 0;
  NPC_UINT64 lastCheckMs = 0;  // library clock of the last liveness probe

  // Log upload client, null while none runs.
  _NPC_S_LOG_UPCLIENT_WORKDATA* pUpClient = nullptr;
};

// The one log record of the process.
NPC_C_LOG_SR_DATA& NPC_F_LOG_SR_Data();

void NPC_F_LOG_SR_WriteLog(const NPC_CHAR* text, NPC_INT level);
void NPC_F_LOG_SR_ShowInfo(const NPC_CHAR* text);

void NPC_F_LOG_SR_SetLogDir(const NPC_CHAR* dir);
void NPC_F_LOG_SR_SetLogFileName(const NPC_CHAR* name);
void NPC_F_LOG_SR_SetMaxLogFileSize(NPC_INT kilobytes);
void NPC_F_LOG_SR_SetRecvLogQueue(NPC_HANDLE queue);
void NPC_F_LOG_SR_SetIfShowLog(NPC_BOOL on);
void NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_BOOL on);
void NPC_F_LOG_SR_SetIfShowEnglishLogHead(NPC_BOOL on);
void NPC_F_LOG_SR_SetIfShowInfoWriteFile(NPC_BOOL on);

// Puts a line on the upload client's queue without waiting; 0 when full.
NPC_BOOL NPC_F_LOG_UPC_SendLogData(_NPC_S_LOG_UPCLIENT_WORKDATA* client, const NPC_CHAR* line,
                                   NPC_INT length);

namespace npc {
// printf-style conveniences over the two log calls.
void LogF(NPC_INT level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void InfoF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* fmt, va_list ap);
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace npc
