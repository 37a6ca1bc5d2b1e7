/*
 * Keeps one process-wide table of library functions behind a mutex. The first read fills it from
 * the monitor client unless a table was installed earlier, so tests can put in fakes before any
 * call is made. Readers get a reference to the shared table and not a copy: the mutex covers the
 * fill and the replacement, not the calls made later through that reference.
 */
#include "bridge/VXSAccountLibrary.h"

#include <mutex>

#include "npc/client/NPC_MPI_MON_Account.h"
#include "npc/client/NPC_MPI_MON_Client.h"

namespace {
std::mutex g_mutex;
// Tells an installed table from an untouched one; a table whose entries are all null still counts
// as set.
bool g_set = false;
VXSAccountLibrary g_library;
}  // namespace

VXSAccountLibrary VXSAccountLibraryFromNpc() {
  VXSAccountLibrary l;
  l.modifyUserPwd = NPC_F_MPI_MON_CLT_ModifyUserPwd;
  l.queryRegEmail = NPC_F_MPI_MON_CLT_QueryRegEmail;
  l.sendResetPasswordEmail = NPC_F_MPI_MON_CLT_SendResetPasswordEmail;
  l.registerAccountByNoActive = NPC_F_MPI_MON_CLT_RegisterAccountByNoActive;
  l.registerAccountByNoActiveV2 = NPC_F_MPI_MON_CLT_RegisterAccountByNoActive_V2;
  l.armSetAlarm = NPC_F_MPI_MON_CLT_ARM_SetAlarm;
  l.armSetAlarmEx = NPC_F_MPI_MON_CLT_ARM_SetAlarmEx;
  l.armCancelAlarm = NPC_F_MPI_MON_CLT_ARM_CancelAlarm;
  l.armSetNotifyParam = NPC_F_MPI_MON_CLT_ARM_SetNotifyParam;
  l.armCancelNotifyParam = NPC_F_MPI_MON_CLT_ARM_CancelNotifyParam;
  l.armSetAlarmAction = NPC_F_MPI_MON_CLT_ARM_SetAlarmAction;
  l.armCancelAlarmAction = NPC_F_MPI_MON_CLT_ARM_CancelAlarmAction;
  l.armQueryArmInfo = NPC_F_MPI_MON_CLT_ARM_QueryArmInfo;
  l.armArmCtrl = NPC_F_MPI_MON_CLT_ARM_ArmCtrl;
  l.alarmRecordQuery = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Query;
  l.alarmRecordMoveFirst = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_MoveFirst;
  l.alarmRecordGetNext = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_GetNext;
  l.alarmRecordReleaseList = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_ReleaseList;
  l.alarmRecordDelete = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Delete;
  l.alarmRecordDeleteAll = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_DeleteAll;
  l.armGetNotifyLanguage = NPC_F_MPI_MON_CLT_ARM_GetNotifyLanguage;
  l.armSetNotifyLanguage = NPC_F_MPI_MON_CLT_ARM_SetNotifyLanguage;
  l.setDebugFlag = NPC_F_MPI_MON_CLT_SetDebugFlag;
  l.getLogData = NPC_F_MPI_MON_CLT_GetLogData;
  // The device net-port server is not in this build: its entries stay empty
  // and the facade behaves as without a server.
  return l;
}

const VXSAccountLibrary& VXSGetAccountLibrary() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_set) {
    g_library = VXSAccountLibraryFromNpc();
    g_set = true;
  }
  return g_library;
}

void VXSSetAccountLibrary(const VXSAccountLibrary& library) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Replaces the whole table: entries that the given one leaves null become unavailable and are
  // not filled up from the build's own functions.
  g_library = library;
  g_set = true;
}
