/*
 * Enciphers and deciphers short texts, singly or as a pair joined by CRLF, under one process-wide
 * key that can be replaced at run time. The pair functions only join and split; the single-text
 * functions fetch the key and hand it to the RC4 routines. A mutex guards the key, and a cipher
 * call works on its own copy, so a new key affects later calls but not one already running.
 */
#include "npc/client/NPC_MPI_MON_PwdEnc.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "npc/runtime/NPC_ENC_Rc4.h"
#include "npc/runtime/NPC_TOOLS_Base64.h"

const char NPC_D_MPI_MON_PWDENC_ENCKEY[128] =
    "Vg7#kQ2m!Rz9&Lp4$Wx6^Hs1*Nb8(Tf3)Jc5_Yd0+Ue7=Ka2{Mo9}Ci4[Pl6]Xr1|Gw8;Sv3:Bn5<Eh0>Zt7?Dq2"
    "~Fa9.Oy4,Ij6-Ru1@Lk8%Wm3`Np5Qs0Hx7Tb2Vu";

static_assert(sizeof(NPC_D_MPI_MON_PWDENC_ENCKEY) == 128, "the key holds 127 characters");

namespace {

std::mutex g_keyMu;
std::string g_key(NPC_D_MPI_MON_PWDENC_ENCKEY);

// Gives a copy, so the cipher runs without the lock and its key pointer stays valid while SetKey
// assigns a new key.
std::string CurrentKey() {
  std::lock_guard<std::mutex> lk(g_keyMu);
  return g_key;
}

}  // namespace

NPC_BOOL NPC_F_MPI_MON_PWDENC_SetKey(const NPC_CHAR* key) {
  std::lock_guard<std::mutex> lk(g_keyMu);
  if (!key) {
    g_key = NPC_D_MPI_MON_PWDENC_ENCKEY;
    return 1;
  }
  size_t n = strlen(key);
  if (n == 0 || n > 127) return 0;
  // The whole key is checked before g_key is touched. The range leaves out the space: "a b" is
  // refused at i = 1.
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x21 || c > 0x7E) return 0;
  }
  g_key = key;
  return 1;
}

std::string NPC_F_MPI_MON_PWDENC_GetKey() { return CurrentKey(); }

NPC_BOOL NPC_F_MPI_MON_PWDENC_PwdEncrypt(const NPC_CHAR* text, NPC_CHAR* out) {
  if (!text || !out) return 0;
  // An empty text skips the cipher and succeeds with an empty output; decryption mirrors this.
  if (!*text) {
    out[0] = 0;
    return 1;
  }
  std::string key = CurrentKey();
  return NPC_F_ENC_Encrypt(key.c_str(), int(key.size()), text, out);
}

NPC_BOOL NPC_F_MPI_MON_PWDENC_PwdDecryption(const NPC_CHAR* enciphered, NPC_CHAR* out) {
  if (!enciphered || !out) return 0;
  if (!*enciphered) {
    out[0] = 0;
    return 1;
  }
  std::string key = CurrentKey();
  return NPC_F_ENC_Decryption(key.c_str(), int(key.size()), enciphered, out,
                              NPC_D_MPI_MON_PWDENC_MAX_PACKED + 1);
}

NPC_BOOL NPC_F_MPI_MON_PWDENC_Encrypt(const NPC_CHAR* first, const NPC_CHAR* second,
                                      NPC_CHAR* out) {
  if (!first || !second || !out) return 0;
  // The 2 counts the CRLF: lengths 100 and 153 give 255 and pass. The terminator then takes the
  // 256th byte, so snprintf cannot cut the text.
  if (strlen(first) + strlen(second) + 2 > size_t(NPC_D_MPI_MON_PWDENC_MAX_PACKED)) return 0;
  char packed[NPC_D_MPI_MON_PWDENC_MAX_PACKED + 1];
  // first must hold no CRLF of its own, because Decryption splits at the first one; second may.
  snprintf(packed, sizeof(packed), "%s\r\n%s", first, second);
  NPC_BOOL ok = NPC_F_MPI_MON_PWDENC_PwdEncrypt(packed, out);
  std::memset(packed, 0, sizeof(packed));
  return ok;
}

NPC_BOOL NPC_F_MPI_MON_PWDENC_Decryption(const NPC_CHAR* enciphered, NPC_CHAR* first,
                                         NPC_CHAR* second) {
  if (!enciphered || !first || !second) return 0;
  char work[NPC_D_MPI_MON_PWDENC_MAX_PACKED + 1] = {};
  if (!NPC_F_MPI_MON_PWDENC_PwdDecryption(enciphered, work)) return 0;
  // "ab\r\ncd" splits at offset 2, and second starts at offset 4. Without a separator neither
  // output is written.
  char* sep = strstr(work, "\r\n");
  NPC_BOOL ok = 0;
  if (sep) {
    *sep = 0;
    strcpy(first, work);   // both parts are shorter than the 256-byte work text
    strcpy(second, sep + 2);
    ok = 1;
  }
  std::memset(work, 0, sizeof(work));
  return ok;
}
