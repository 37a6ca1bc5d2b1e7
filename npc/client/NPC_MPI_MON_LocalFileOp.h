// The client's file operations over the two file-operation queues: the
// library puts an order (80-byte head and its bytes) on the order queue and
// waits for the answer that the application's file thread puts on the
// answer queue. Answers carry the id of their order; an answer with another
// id is a stale one and is dropped. One lock serialises the operations of
// the whole library, so answers never cross.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_MPI_MON_LocalListFile.h"
#include "npc/runtime/NPC_TypeDefs.h"

struct _NPC_S_MPI_MON_CLIENT_DATA;

inline constexpr size_t NPC_D_MPI_MON_FILE_OP_HEAD_SIZE = 80;
inline constexpr size_t NPC_D_MPI_MON_FILE_OP_NAME_SIZE = 64;
inline constexpr NPC_INT NPC_D_MPI_MON_FILE_OP_QUEUE_SIZE = 1000;
inline constexpr NPC_INT NPC_D_MPI_MON_FILE_OP_PUT_WAIT_MS = 1000;
inline constexpr NPC_INT NPC_D_MPI_MON_FILE_OP_ANSWER_WAIT_MS = 12000;
inline constexpr NPC_INT NPC_D_MPI_MON_FILE_OP_ANSWER_PUT_WAIT_MS = 100;
// Largest image an order or answer may carry.
inline constexpr NPC_DWORD NPC_D_MPI_MON_FILE_OP_MAX_DATA = 64u << 20;

enum : NPC_INT {
  NPC_D_MPI_MON_FILE_OP_READ = 0,
  NPC_D_MPI_MON_FILE_OP_WRITE = 1,
  NPC_D_MPI_MON_FILE_OP_READ_ANSWER = 2,
  NPC_D_MPI_MON_FILE_OP_WRITE_ANSWER = 3,
};

// The order's head: 0 operation, 4 request id, 8 file name (64), 72 result,
// 76 number of bytes after the head.
struct _NPC_S_MPI_MON_FILE_OP_ORDER {
  NPC_INT iOp = 0;
  NPC_DWORD dwRequId = 0;
  NPC_CHAR sFileName[NPC_D_MPI_MON_FILE_OP_NAME_SIZE] = {};
  NPC_DWORD dwResult = 0;
  NPC_DWORD dwDataLen = 0;
};
void NPC_F_MPI_MON_FileOpOrder_Encode(const _NPC_S_MPI_MON_FILE_OP_ORDER& in, NPC_BYTE* out80);
// The name is cut at the field's end and always ended.
void NPC_F_MPI_MON_FileOpOrder_Decode(const NPC_BYTE* in80, _NPC_S_MPI_MON_FILE_OP_ORDER* out);

// The queues, made with the client environment.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_InitOpFileEnv();
void NPC_F_MPI_MON_MNLD_DM_UninitOpFileEnv();

// 1 when the file thread answered with result 0.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_WriteFileData(const NPC_CHAR* name, NPC_DWORD version,
                                             NPC_DWORD count, const NPC_BYTE* data, NPC_INT length);
// A 32-byte-head image: 1 with its head and data (length 0 for a head alone).
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReadFileData(const NPC_CHAR* name,
                                            _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD* head,
                                            NPC_BYTE** buffer, NPC_INT* capacity, NPC_INT* length);
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReadOldVer3_FileData(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                    const NPC_CHAR* name, NPC_BYTE** buffer,
                                                    NPC_INT* capacity, NPC_INT* length);
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReadOldVerFileData(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                  const NPC_CHAR* name, NPC_BYTE** buffer,
                                                  NPC_INT* capacity, NPC_INT* length);

// The performer's side.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_GetOpFileOrder(NPC_BYTE** buffer, NPC_INT* capacity,
                                              NPC_INT* length, NPC_INT ms);
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReturnOpFileResp(const NPC_BYTE* answer, NPC_INT length);

// The client interface of the application's file thread. An order buffer
// holds the 80-byte head and its bytes; release it with the third function.
NPC_INT NPC_F_MPI_MON_SFI_GetOpFileOrder(NPC_CHAR** order, NPC_INT waitMs);
// The answer: 80-byte head and as many bytes as its offset 76 gives.
NPC_INT NPC_F_MPI_MON_SFI_ReturnOpFileResp(const NPC_CHAR* answer);
void NPC_F_MPI_MON_SFI_ReleaseOpFileOrderBuf(NPC_CHAR* order);

// The client's file channel over these queues (head, scrambling, orders);
// the application's file thread installs it with
// NPC_F_MPI_MON_CLT_SetFileOpPerformer once it serves the queues.
NPC_I_MPI_MON_FileOpPerformer* NPC_F_MPI_MON_MNLD_DM_QueueFilePerformer();

// True when a file operation of the calling thread got no answer (the order
// could not be queued or timed out) since the last call; clears the mark.
bool NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered();

// A kept file's name made from a user id: prefix + id + suffix when the id
// has only letters, digits, '_', '-', '@' and inner '.', else prefix + "x" +
// the id's bytes in hex + suffix (so "/", "\\" and a leading "." never reach
// the name). Empty when the result would not fit the order's name field.
std::string NPC_F_MPI_MON_MNLD_DM_UserFileName(const std::string& prefix, const std::string& userId,
                                               const std::string& suffix);
