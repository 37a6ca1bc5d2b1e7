// Media frame list: a bounded, thread-safe FIFO of media frames between the
// module side (the bus worker) and the consumers (decoder and audio
// threads). A full list drops new frames, so a slow consumer never stalls
// the producer. Video, audio and reopen-decoder frames are counted apart
// (pictures count only in the total); a consumer may take the next frame of
// one kind. Every operation accepts a null handle and returns 0, null or
// nothing.
#pragma once

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/runtime/NPC_TypeDefs.h"

// Kinds selected by GetFrameNum and GetSpecTypeFrameData.
inline constexpr NPC_INT NPC_D_VPI_TOOLS_MFL_TYPE_ALL = 0;
inline constexpr NPC_INT NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO = 1;
inline constexpr NPC_INT NPC_D_VPI_TOOLS_MFL_TYPE_AUDIO = 2;

// Payload bytes a list holds at most unless set otherwise: a frame that
// would take it beyond is dropped (one frame of any size fits an empty
// list), logged once until the list has drained to half.
inline constexpr NPC_INT64 NPC_D_VPI_TOOLS_MFL_MAX_BYTES = 64 * 1024 * 1024;

// A list holding at most `capacity` frames (the cameras use 1024) and
// NPC_D_VPI_TOOLS_MFL_MAX_BYTES of payload; null (logged) when it cannot be
// made.
NPC_HANDLE NPC_F_VPI_TOOLS_MFL_CreateFrameList(NPC_INT capacity);
// Frees every frame still held and the list.
void NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(NPC_HANDLE list);
// Frees every frame held; all counts become 0.
void NPC_F_VPI_TOOLS_MFL_ClearListData(NPC_HANDLE list);

// Copies words 0-14 of the head and the payload in. 1 when stored and also
// when dropped because the list is full; 0 (logged) on a null list, a
// negative length with a payload, or a failed allocation. A frame without
// payload gets a 10-byte zeroed buffer and length 0.
NPC_BOOL NPC_F_VPI_TOOLS_MFL_AddFrameData(NPC_HANDLE list, const _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                          const NPC_BYTE* data, NPC_INT dataLen);
// Takes the oldest frame, waiting up to waitMs for one when the list is
// empty (0: only look). The frame then belongs to the caller.
_NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_VPI_TOOLS_MFL_GetFrameData(NPC_HANDLE list, NPC_INT waitMs);
// Without waiting: type 0 the oldest frame, 1 the oldest video frame, 2 the
// oldest audio frame; null for another type or when none is held.
_NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(NPC_HANDLE list, NPC_INT type);
// Frames held: type 0 all, 1 video, 2 audio; another type gives 0.
NPC_INT NPC_F_VPI_TOOLS_MFL_GetFrameNum(NPC_HANDLE list, NPC_INT type);
NPC_INT NPC_F_VPI_TOOLS_MFL_GetNodeNum(NPC_HANDLE list);
// The payload bound of the list (above 0), and the payload bytes it holds.
void NPC_F_VPI_TOOLS_MFL_SetMaxBytes(NPC_HANDLE list, NPC_INT64 maxBytes);
NPC_INT64 NPC_F_VPI_TOOLS_MFL_GetByteNum(NPC_HANDLE list);

// As AddFrameData and GetFrameData, without the per-kind counts. A list is
// used either with these two or with the others, not with both.
NPC_BOOL NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(NPC_HANDLE list,
                                              const _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                              const NPC_BYTE* data, NPC_INT dataLen);
_NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_VPI_TOOLS_MFL_OTH_GetFrameData(NPC_HANDLE list, NPC_INT waitMs);

// Ends the waits of GetFrameData and OTH_GetFrameData in progress (they
// return null) and the next one begun while the list stays empty: a
// consumer's stop uses it so that its thread need not wait out the time-out.
void NPC_F_VPI_TOOLS_MFL_WakeWaiters(NPC_HANDLE list);

// Frees a frame handed out by a list: its payload, then the record
// (both come from malloc, so free() on each does the same).
void NPC_F_VPI_TOOLS_MFL_ReleaseFrame(_NPC_S_MPI_MON_MEDIA_FRAME* frame);
