// Message queue, list of owned buffers, and the growable-buffer convention.
//
// The message queue is a bounded, blocking, thread-safe FIFO of byte
// messages; everything is copied in and copied out. Its read event is set
// while it holds messages, so a thread serving several queues waits on their
// read events through one wait object.
//
// The list keeps owned, zero-filled buffers in FIFO order with a cursor.
//
// A growable buffer is three caller variables (pointer, capacity, length)
// that the NPC_F_MEM_MG_* functions reallocate; it is freed with free().
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

// ---- message queue
NPC_BOOL NPC_F_TOOLS_QUEUE_InitQueue(NPC_HANDLE* queue, NPC_INT capacity);
void NPC_F_TOOLS_QUEUE_FreeQueue(NPC_HANDLE* queue);
NPC_BOOL NPC_F_TOOLS_QUEUE_SetData(NPC_HANDLE queue, const void* data, NPC_INT length, NPC_INT ms);
NPC_BOOL NPC_F_TOOLS_QUEUE_GetData(NPC_HANDLE queue, void* buffer, NPC_INT* length, NPC_INT ms);
NPC_BOOL NPC_F_TOOLS_QUEUE_GetDataEx(NPC_HANDLE queue, NPC_BYTE** buffer, NPC_INT* length,
                                     NPC_INT* capacity, NPC_INT ms);
void NPC_F_TOOLS_QUEUE_FreeMemory(NPC_BYTE** buffer);
NPC_BOOL NPC_F_TOOLS_QUEUE_MoveData(NPC_HANDLE queue);
NPC_INT NPC_F_TOOLS_QUEUE_GetCount(NPC_HANDLE queue);
NPC_INT NPC_F_TOOLS_QUEUE_QueryQueueDataTotalLen(NPC_HANDLE queue);
NPC_HANDLE NPC_F_TOOLS_QUEUE_GetReadEventHandle(NPC_HANDLE queue);
NPC_HANDLE NPC_F_TOOLS_QUEUE_GetWriteEventHandle(NPC_HANDLE queue);
void NPC_F_TOOLS_QUEUE_SetMaxStoreDataNum(NPC_HANDLE queue, NPC_INT n);

// ---- list
inline constexpr NPC_INT NPC_D_TOOLS_LIST_MAX_NODE_SIZE = 104857599;
NPC_HANDLE NPC_F_TOOLS_LIST_CreateList();
NPC_HANDLE NPC_F_TOOLS_LIST_CreateSafeList();
void NPC_F_TOOLS_LIST_ReleaseList(NPC_HANDLE list);
NPC_BYTE* NPC_F_TOOLS_LIST_AddNode(NPC_HANDLE list, NPC_INT size);
NPC_BOOL NPC_F_TOOLS_LIST_AddData(NPC_HANDLE list, const void* data, NPC_INT length);
NPC_BOOL NPC_F_TOOLS_LIST_DelData(NPC_HANDLE list, const void* buffer);
NPC_BOOL NPC_F_TOOLS_LIST_GetListHeadData(NPC_HANDLE list, NPC_BYTE** buffer, NPC_INT* capacity,
                                          NPC_INT* length);
void NPC_F_TOOLS_LIST_MoveFirst(NPC_HANDLE list);
NPC_BYTE* NPC_F_TOOLS_LIST_QueryNextNode(NPC_HANDLE list);
NPC_HANDLE NPC_F_TOOLS_LIST_GetFirsNodetPos(NPC_HANDLE list);
NPC_BYTE* NPC_F_TOOLS_LIST_GetNextNodeData(NPC_HANDLE list, NPC_HANDLE* position);
NPC_INT NPC_F_TOOLS_LIST_QueryNodeNum(NPC_HANDLE list);
void NPC_F_TOOLS_LIST_ReleaseDataBuf(void* buffer);

// ---- growable buffer
NPC_BOOL NPC_F_MEM_MG_AllocDataBuf(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT n);
NPC_BOOL NPC_F_MEM_MG_SetDataToBuf(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   const void* data, NPC_INT n);
NPC_BOOL NPC_F_MEM_MG_AddDataToBuf(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   const void* data, NPC_INT n);
NPC_BOOL NPC_F_MEM_MG_ExpandDataBuf(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT length,
                                    NPC_INT size);
NPC_BOOL NPC_F_MEM_MG_BufInsideCopy(NPC_BYTE* buf, NPC_INT* length, NPC_INT n);
