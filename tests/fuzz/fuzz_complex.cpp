// Runs the compound checker over any bytes, then walks them with the cursor
// readers; a buffer that passes the checker must be readable to its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"

namespace {

// Reads the item at *cursor with whichever reader fits; false when none does.
bool ReadOne(const NPC_BYTE* p, NPC_INT n, NPC_INT* cur, NPC_BYTE** buf, NPC_INT* cap) {
  NPC_CHAR c;
  NPC_BYTE by;
  NPC_UINT u;
  NPC_SHORT s;
  NPC_USHORT us;
  NPC_INT i, type, count, len;
  double f;
  char small[8];
  const NPC_INT start = *cur;
  if (NPC_F_DS_CPX_GetNextData_NULL(p, n, cur) || NPC_F_DS_CPX_GetNextData_CHAR(p, n, cur, &c) ||
      NPC_F_DS_CPX_GetNextData_BYTE(p, n, cur, &by) ||
      NPC_F_DS_CPX_GetNextData_BOOL(p, n, cur, &u) ||
      NPC_F_DS_CPX_GetNextData_SHORT(p, n, cur, &s) ||
      NPC_F_DS_CPX_GetNextData_USHORT(p, n, cur, &us) ||
      NPC_F_DS_CPX_GetNextData_INT(p, n, cur, &i) ||
      NPC_F_DS_CPX_GetNextData_UINT(p, n, cur, &u) ||
      NPC_F_DS_CPX_GetNextData_FLOAT(p, n, cur, &f) ||
      NPC_F_DS_CPX_GetNextData_ARRAY(p, n, cur, &type, &count, buf, cap, &len) ||
      NPC_F_DS_CPX_GetNextData_COMPLEX(p, n, cur, &len)) {
    return *cur > start;
  }
  NPC_INT probe = *cur;
  if (NPC_F_DS_CPX_GetNextData_PB_STRING(p, n, &probe, sizeof small, small)) {
    return NPC_F_DS_CPX_GetNextData_STRING(p, n, cur, buf, cap) && *cur == probe;
  }
  return false;
}

// Builds a record from the input with the writers: it must pass the checker
// (when it holds no array) and read back to its end.
void BuildAndRead(const uint8_t* data, size_t size) {
  NPC_BYTE* rec = nullptr;
  NPC_INT cap = 0, len = 0;
  bool arrays = false;
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size && len < 4096) {
    const uint8_t op = next() % 12;
    const uint8_t v = next();
    switch (op) {
      case 0: NPC_F_DS_CPX_AddData_NULL(&rec, &cap, &len); break;
      case 1: NPC_F_DS_CPX_AddData_CHAR(&rec, &cap, &len, NPC_CHAR(v)); break;
      case 2: NPC_F_DS_CPX_AddData_BYTE(&rec, &cap, &len, v); break;
      case 3: NPC_F_DS_CPX_AddData_BOOL(&rec, &cap, &len, v); break;
      case 4: NPC_F_DS_CPX_AddData_SHORT(&rec, &cap, &len, NPC_SHORT(v * 257)); break;
      case 5: NPC_F_DS_CPX_AddData_USHORT(&rec, &cap, &len, NPC_USHORT(v * 257)); break;
      case 6: NPC_F_DS_CPX_AddData_INT(&rec, &cap, &len, -NPC_INT(v)); break;
      case 7: NPC_F_DS_CPX_AddData_UINT(&rec, &cap, &len, v); break;
      case 8: NPC_F_DS_CPX_AddData_FLOAT(&rec, &cap, &len, v / 3.0); break;
      case 9: {
        std::string text(v % 32, char('a' + v % 26));
        (v & 1 ? NPC_F_DS_CPX_AddData_STRING_BIG : NPC_F_DS_CPX_AddData_STRING_SMALL)(
            &rec, &cap, &len, text.c_str());
        break;
      }
      case 10: {
        const NPC_INT type = 1 + v % 8;
        const NPC_INT count = v / 8 % 5;
        std::vector<NPC_BYTE> elems(size_t(count * NPC_F_DS_CPX_ArrayElementSize(type)), v);
        NPC_F_DS_CPX_AddData_ARRAY(&rec, &cap, &len, elems.data(), NPC_INT(elems.size()), type,
                                   count);
        arrays = true;
        break;
      }
      default: {
        NPC_BYTE inner[5] = {NPC_D_DS_CPX_TAG_INT, v, 0, 0, 0};
        NPC_F_DS_CPX_AddData_COMPLEX(&rec, &cap, &len, inner, v & 1 ? 5 : 0);
        break;
      }
    }
  }
  if (!arrays && !NPC_F_DS_CPX_CheckComplex(rec, len)) std::abort();
  std::vector<NPC_BYTE> exact(rec, rec + len);
  NPC_BYTE* buf = nullptr;
  NPC_INT bcap = 0, cur = 0;
  while (cur < len && ReadOne(exact.data(), len, &cur, &buf, &bcap)) {
  }
  if (cur != len) std::abort();
  std::free(buf);
  std::free(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  if (data[0] & 1) {
    BuildAndRead(data + 1, size - 1);
    return 0;
  }
  // Any bytes: the checker and the readers stay inside the buffer (an
  // exact-size heap copy, so any read past the end is caught).
  std::vector<NPC_BYTE> bytes(data + 1, data + size);
  const NPC_BYTE* p = bytes.empty() ? nullptr : bytes.data();
  const NPC_INT n = NPC_INT(bytes.size());
  NPC_F_DS_CPX_CheckComplex(p, n);
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, cur = 0;
  while (cur < n && ReadOne(p, n, &cur, &buf, &cap)) {
  }
  std::free(buf);
  if (cur > n) std::abort();
  return 0;
}
