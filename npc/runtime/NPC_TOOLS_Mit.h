// Index table: maps 32-bit identifiers to pointers in constant time and
// hands the identifiers out itself.
//
// An identifier names the position of its slot in a 256 x 256 x 256 table
// (bits 0-7 third level, 8-15 second level, 16-23 first level) plus a tag
// byte (bits 24-31) that makes a reused slot yield a different identifier,
// so a stale identifier does not find the new occupant. Identifiers are
// handed out in ascending position order; slots freed behind the current
// position are reused only after more than 128 deletions restart the search
// at the beginning. 0 is never an identifier: it means "free" and "failure".
//
// No lock: the owner uses a table from one thread.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_MIT_LEVEL_SIZE = 256;
inline constexpr NPC_INT NPC_D_MIT_RESTART_DELETIONS = 128;

struct _NPC_S_MIT_INDEX_TABLE_DATA;

// A new empty table, or null.
_NPC_S_MIT_INDEX_TABLE_DATA* NPC_F_MIT_CreateIndexTableModule();
// Frees every block and the table; the data pointers belong to the caller.
void NPC_F_MIT_DestroyIndexTableModule(_NPC_S_MIT_INDEX_TABLE_DATA* table);
// Puts data into the next free slot; its new identifier, or 0 when the walk
// reaches the end of the table or a block cannot be allocated.
NPC_DWORD NPC_F_MIT_AddDataItem(_NPC_S_MIT_INDEX_TABLE_DATA* table, void* data);
// Puts data at the slot the identifier names, keeping the identifier as
// given (tag included). 0 for identifier 0 or when a block cannot be made.
NPC_BOOL NPC_F_MIT_SetDataItem(_NPC_S_MIT_INDEX_TABLE_DATA* table, NPC_DWORD id, void* data);
// Frees the slot at the identifier's position if it is in use (the tag is
// not compared).
void NPC_F_MIT_DeleteDataItem(_NPC_S_MIT_INDEX_TABLE_DATA* table, NPC_DWORD id);
// The data of the slot that holds exactly this identifier, else null.
void* NPC_F_MIT_QueryDataItemByDataId(_NPC_S_MIT_INDEX_TABLE_DATA* table, NPC_DWORD id);
// First used slot in position order (its identifier in *id), or null.
void* NPC_F_MIT_QueryFirstData(_NPC_S_MIT_INDEX_TABLE_DATA* table, NPC_DWORD* id);
// Next used slot after the position of *id, or null at the end.
void* NPC_F_MIT_QueryNextData(_NPC_S_MIT_INDEX_TABLE_DATA* table, NPC_DWORD* id);
