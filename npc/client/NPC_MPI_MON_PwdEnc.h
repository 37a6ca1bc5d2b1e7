// Password encryption for requests to the account server: RC4 under the
// library-wide key, written as padded Base64 text.
//
// The key is a deployment setting shared with the account server; the
// default below is used until NPC_F_MPI_MON_PWDENC_SetKey replaces it.
#pragma once

#include <string>

#include "npc/runtime/NPC_TypeDefs.h"

// The default key: 127 printable characters.
extern const char NPC_D_MPI_MON_PWDENC_ENCKEY[128];
inline constexpr NPC_INT NPC_D_MPI_MON_PWDENC_MAX_PACKED = 255;

// Replaces the key (1 to 127 printable characters); 0 refuses the text and
// keeps the key. A null key restores the default.
NPC_BOOL NPC_F_MPI_MON_PWDENC_SetKey(const NPC_CHAR* key);
std::string NPC_F_MPI_MON_PWDENC_GetKey();

// Enciphered form of text into out (4 x ceil(n / 3) + 1 bytes). 1, or 0.
NPC_BOOL NPC_F_MPI_MON_PWDENC_PwdEncrypt(const NPC_CHAR* text, NPC_CHAR* out);
// Clear text of an enciphered form into out (at least 256 bytes; a text
// that would not fit 255 characters is refused with 0).
NPC_BOOL NPC_F_MPI_MON_PWDENC_PwdDecryption(const NPC_CHAR* enciphered, NPC_CHAR* out);
// "first\r\nsecond" enciphered into out; 0 when the packed text exceeds 255
// characters or on a bad argument.
NPC_BOOL NPC_F_MPI_MON_PWDENC_Encrypt(const NPC_CHAR* first, const NPC_CHAR* second, NPC_CHAR* out);
// Deciphers and splits at the first "\r\n" into first and second (each at
// least 256 bytes); 0 when there is none or the text does not decode.
NPC_BOOL NPC_F_MPI_MON_PWDENC_Decryption(const NPC_CHAR* enciphered, NPC_CHAR* first,
                                         NPC_CHAR* second);
