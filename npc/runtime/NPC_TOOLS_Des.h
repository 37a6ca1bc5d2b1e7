// DES in ECB mode with a two-key triple-DES mode, in the bit order one
// device family expects.
//
// The device form differs from textbook DES in three ways: block and key
// bytes are numbered least significant bit first (bit 1 is the LSB of byte
// 0), each S-box's four output bits are placed least significant bit first,
// and the halves are not exchanged after round 16 (enciphering outputs
// IP^-1(L16 R16); deciphering runs the rounds backwards on the same halves).
// The textbook form is kept selectable so the tables can be checked against
// any standard DES.
#pragma once

#include <string>

#include "npc/runtime/NPC_TypeDefs.h"

class CDes {
 public:
  enum class Form { Device, Fips };
  using SubKeys = bool[16][48];

  explicit CDes(Form form = Form::Device) : m_form(form) {}

  // Enciphers length bytes in 8-byte blocks (bytes beyond length count as
  // zero) into out, which must hold the length rounded up to a multiple of 8;
  // *outLength (when given) receives that rounded length. A key of 9 or more
  // bytes selects two-key triple DES (key 1 = bytes 1-8, key 2 = bytes 9-16
  // zero-padded), a shorter one single DES with its bytes zero-padded to 8.
  // 1, or 0 for null arguments or a length of 0 or less.
  NPC_BOOL Encryption(NPC_BYTE* out, const NPC_BYTE* in, NPC_INT length, const NPC_BYTE* key,
                      NPC_INT keyLength, NPC_INT* outLength);
  // The inverse, with the same rounding and key rule.
  NPC_BOOL Decryption(NPC_BYTE* out, const NPC_BYTE* in, NPC_INT length, const NPC_BYTE* key,
                      NPC_INT keyLength);

  // Building blocks.
  void SetKey(const NPC_BYTE* key, NPC_INT keyLength);
  static void SetSubKey(SubKeys* subKey, const NPC_BYTE key[8]);
  void DES(NPC_BYTE out[8], const NPC_BYTE in[8], const SubKeys& subKey, bool decipher);
  void F_func(bool in[32], const bool ki[48]);
  void S_func(bool out[32], const bool in[48]) const;
  static void Transform(bool* out, const bool* in, const NPC_BYTE* table, int length);
  static void Xor(bool* inA, const bool* inB, int length);
  static void RotateL(bool* in, int length, int loop);
  static void ByteToBit(bool* out, const NPC_BYTE* in, int bits);
  static void BitToByte(NPC_BYTE* out, const bool* in, int bits);

 private:
  bool Run(NPC_BYTE* out, const NPC_BYTE* in, NPC_INT length, const NPC_BYTE* key,
           NPC_INT keyLength, bool decipher, NPC_INT* outLength);

  Form m_form;
  SubKeys m_subKey[2] = {};
  bool m_is3Des = false;
  NPC_BYTE m_key[16] = {};
  bool m_block[64] = {};
  bool m_tmp[256] = {};
};

// CDes::Encryption with the configured key (by default "TipBWQRJLFXU", 12
// characters, so two-key mode). 1 or 0 as CDes::Encryption.
NPC_BOOL DesEncrypt(NPC_BYTE* out, const NPC_BYTE* in, NPC_INT length, NPC_INT* outLength);
// The key DesEncrypt uses; an empty text restores the default.
void DesEncryptSetKey(const std::string& key);
std::string DesEncryptGetKey();
