// RTS client.
#include "npc/client/NPC_MPI_MON_RtsClient.h"

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

constexpr NPC_INT kConnectBudgetMs = 10000;

NPC_HANDLE Make(const NPC_CHAR* addr, NPC_USHORT port, bool fullEnv, NPC_BOOL specServerFlag,
                NPC_BOOL logQueueFlag) {
  if (!(fullEnv ? NPC_F_MPI_MON_CLT_InitClientEnv() : NPC_F_MPI_MON_CLT_InitClientLog(logQueueFlag))) {
    npc::LogF(2, "NPC_F_MPI_MON_RTS_CreateClient 初始化客户端环境失败。");
    return nullptr;
  }
  if (!fullEnv) NPC_F_MPI_MON_CLT_SetConnectSpecServer(specServerFlag);
  if (!NPC_F_MPI_MON_CLT_StartClientEx(addr, port, 1)) {
    npc::LogF(2, "NPC_F_MPI_MON_RTS_CreateClient 启动客户端模块失败。");
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    return nullptr;
  }
  NPC_HANDLE client = NPC_F_MPI_MON_CLT_CreateClient(addr, port, 1);
  if (!client) {
    npc::LogF(2, "NPC_F_MPI_MON_RTS_CreateClient 创建监控客户端失败。");
    NPC_F_MPI_MON_CLT_StopClient();
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    return nullptr;
  }
  if (!NPC_F_MPI_MON_CLT_ConnectServer(client, kConnectBudgetMs)) {
    npc::LogF(2, "NPC_F_MPI_MON_RTS_CreateClient 连接服务器失败。");
    NPC_F_MPI_MON_CLT_StopClient();
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    return nullptr;
  }
  return client;
}

}  // namespace

NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClientLog(const NPC_CHAR* addr, NPC_USHORT port,
                                            NPC_BOOL specServerFlag, NPC_BOOL logQueueFlag) {
  return Make(addr, port, false, specServerFlag, logQueueFlag);
}

NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClient(const NPC_CHAR* addr, NPC_USHORT port) {
  return NPC_F_MPI_MON_RTS_CreateClientLog(addr, port, 0, 1);
}

NPC_HANDLE NPC_F_MPI_MON_RTS_CreateClientEx(const NPC_CHAR* addr, NPC_USHORT port) {
  return Make(addr, port, true, 0, 1);
}

void NPC_F_MPI_MON_RTS_DestroyClient(NPC_HANDLE client) {
  if (client) NPC_F_MPI_MON_CLT_DisconnectServer(client);
  NPC_F_MPI_MON_CLT_StopClient();
  NPC_F_MPI_MON_CLT_UninitClientEnv();
}
