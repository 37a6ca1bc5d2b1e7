// The library functions of the account, alarm and log categories of the
// client bridge (VXSUser, VXSAlarm, VXSLog) and of the device net-port
// facade, as one table of function pointers, like VXSLibrary's.
// VXSAccountLibraryFromNpc() fills it from the monitor client of this build;
// an entry the build lacks stays null and the bridge answers that call as a
// failure (code 2) without calling anything. Tests install fakes with
// VXSSetAccountLibrary().
#pragma once

#include "npc/client/NPC_MPI_MON_AlarmApi.h"
#include "npc/runtime/NPC_TypeDefs.h"

struct VXSAccountLibrary {
  // ---- account
  NPC_BOOL (*modifyUserPwd)(NPC_HANDLE client, const NPC_CHAR* user, const NPC_CHAR* oldPwd,
                            const NPC_CHAR* newPwd) = nullptr;
  // emailOut: 64 bytes.
  NPC_BOOL (*queryRegEmail)(NPC_HANDLE client, const NPC_CHAR* user, NPC_CHAR* emailOut) = nullptr;
  NPC_BOOL (*sendResetPasswordEmail)(NPC_HANDLE client, const NPC_CHAR* user) = nullptr;
  NPC_BOOL (*registerAccountByNoActive)(NPC_HANDLE client, const NPC_CHAR* clientId,
                                        NPC_INT clientType, const NPC_CHAR* user,
                                        const NPC_CHAR* pwd, const NPC_CHAR* email,
                                        const NPC_CHAR* userName, const NPC_CHAR* phone) = nullptr;
  NPC_BOOL (*registerAccountByNoActiveV2)(NPC_HANDLE client, const NPC_CHAR* clientId,
                                          NPC_INT clientType, const NPC_CHAR* user,
                                          const NPC_CHAR* pwd, const NPC_CHAR* email,
                                          const NPC_CHAR* userName, const NPC_CHAR* phone,
                                          const NPC_CHAR* identityCard) = nullptr;

  // ---- alarm settings
  NPC_BOOL (*armSetAlarm)(NPC_HANDLE client, const NPC_CHAR* devId,
                          const NPC_CHAR* types) = nullptr;
  NPC_BOOL (*armSetAlarmEx)(NPC_HANDLE client, const NPC_CHAR* devId, const NPC_CHAR* types,
                            const NPC_CHAR* token) = nullptr;
  NPC_BOOL (*armCancelAlarm)(NPC_HANDLE client, const NPC_CHAR* devId) = nullptr;
  NPC_BOOL (*armSetNotifyParam)(NPC_HANDLE client, const NPC_CHAR* devId, NPC_INT type,
                                const NPC_CHAR* param) = nullptr;
  NPC_BOOL (*armCancelNotifyParam)(NPC_HANDLE client, const NPC_CHAR* devId, NPC_INT type,
                                   const NPC_CHAR* param) = nullptr;
  NPC_BOOL (*armSetAlarmAction)(NPC_HANDLE client, const NPC_CHAR* devId, NPC_INT type,
                                NPC_INT stopType, NPC_INT phoneInterval, NPC_INT totalTime,
                                NPC_INT ptzCruiseId) = nullptr;
  NPC_BOOL (*armCancelAlarmAction)(NPC_HANDLE client, const NPC_CHAR* devId,
                                   NPC_INT type) = nullptr;
  NPC_BOOL (*armQueryArmInfo)(NPC_HANDLE client, const NPC_CHAR* devId,
                              _NPC_S_MPI_MON_ARM_INFO* info) = nullptr;
  NPC_BOOL (*armArmCtrl)(NPC_HANDLE client, const NPC_CHAR* devId, NPC_INT code) = nullptr;
  NPC_HANDLE (*alarmRecordQuery)(NPC_HANDLE client, const NPC_CHAR* devId, NPC_INT type,
                                 const _NPC_S_TD_DATE_TIME* start,
                                 const _NPC_S_TD_DATE_TIME* end) = nullptr;
  void (*alarmRecordMoveFirst)(NPC_HANDLE list) = nullptr;
  _NPC_S_MPI_MON_ALARM_RECORD* (*alarmRecordGetNext)(NPC_HANDLE list) = nullptr;
  void (*alarmRecordReleaseList)(NPC_HANDLE list) = nullptr;
  NPC_BOOL (*alarmRecordDelete)(NPC_HANDLE client, const NPC_CHAR* recordId) = nullptr;
  NPC_BOOL (*alarmRecordDeleteAll)(NPC_HANDLE client, NPC_INT mode,
                                   const NPC_CHAR* devId) = nullptr;
  // languageOut: 32 bytes.
  NPC_BOOL (*armGetNotifyLanguage)(NPC_HANDLE client, NPC_INT type, const NPC_CHAR* token,
                                   NPC_CHAR* languageOut) = nullptr;
  NPC_BOOL (*armSetNotifyLanguage)(NPC_HANDLE client, NPC_INT type, const NPC_CHAR* token,
                                   const NPC_CHAR* language) = nullptr;

  // ---- log
  NPC_BOOL (*setDebugFlag)(NPC_HANDLE client, NPC_INT flag) = nullptr;
  NPC_BOOL (*getLogData)(NPC_INT size, NPC_INT* kind, NPC_CHAR* text, NPC_INT waitMs) = nullptr;

  // ---- device net-port server (not part of this build's library)
  NPC_HANDLE (*dnpCreateServer)(const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* user,
                                const NPC_CHAR* pwd) = nullptr;
  void (*dnpDestroyServer)(NPC_HANDLE server) = nullptr;
  NPC_INT (*dnpCheckSrvConnState)(NPC_HANDLE server) = nullptr;
  NPC_INT (*dnpAddPort)(NPC_HANDLE server, const NPC_CHAR* devId, NPC_USHORT* localPort,
                        NPC_INT waitMs) = nullptr;
  NPC_INT (*dnpAddPortByChNo)(NPC_HANDLE server, const NPC_CHAR* devId, NPC_INT channel,
                              NPC_USHORT* localPort, NPC_INT waitMs) = nullptr;
  void (*dnpDelPort)(NPC_HANDLE server, NPC_USHORT localPort) = nullptr;
  void (*dnpDevStateClearList)(NPC_HANDLE server) = nullptr;
  NPC_BOOL (*dnpDevStateAddDev)(NPC_HANDLE server, const NPC_CHAR* devId) = nullptr;
  NPC_BOOL (*dnpDevStateRequQuery)(NPC_HANDLE server, NPC_INT* count, NPC_INT waitMs) = nullptr;
  // state out; false when the device is not in the state list.
  NPC_BOOL (*dnpDevStateGetDevState)(NPC_HANDLE server, const NPC_CHAR* devId,
                                     NPC_INT* state) = nullptr;
};

// The table of this build's library.
VXSAccountLibrary VXSAccountLibraryFromNpc();
// The table the categories call (VXSAccountLibraryFromNpc() until one is
// set); set it while no bridge call runs.
const VXSAccountLibrary& VXSGetAccountLibrary();
void VXSSetAccountLibrary(const VXSAccountLibrary& library);

#include <cstring>
#include <string>

#include "platform/Text.h"

// A text handed to the library: a UTF-8 copy in a zeroed buffer of N bytes
// (at most N - 1 bytes of text, cut on a character boundary). The buffer is
// wiped when it goes, so a password copy does not linger.
template <size_t N>
struct VXSTextField {
  char b[N] = {};
  VXSTextField() = default;
  explicit VXSTextField(const std::string& s) { npc::platform::copyUtf8(b, N, s); }
  ~VXSTextField() {
    volatile char* p = b;
    for (size_t i = 0; i < N; ++i) p[i] = 0;
  }
  VXSTextField(const VXSTextField&) = delete;
  VXSTextField& operator=(const VXSTextField&) = delete;
};

// The code of a failed library call: the calling thread's last error
// (logged), or 1 when the library left none, so a failure never reads as 0.
template <class Client>
int VXSFailureCode(const Client& c) {
  const int code = c.lastErrorCode();
  return code != 0 ? code : 1;
}
