/*
 * Keeps connection parameters in two forms: a list of id and value entries for lookup, and one
 * text of the form name=value,name=value. AddParam is the only place that extends either, and
 * ParserParamStr feeds each pair it recognises through it. Lookups return the first entry with an
 * id, so adding an id twice leaves its earlier value in force while the text shows both. Clearing
 * empties both forms but keeps the names, so the record can be filled again.
 */
#include "npc/bus/NPC_VPI_CP_ConnectParam.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The position in this array is the parameter id: VendorId is 0, DevPort is 2, ExtParam4 is 14.
// Reordering it changes the meaning of ids that callers pass.
constexpr const char* kParamNames[] = {
    "VendorId",  "DevIp",     "DevPort",   "DevUserName", "DevUserPwd",
    "DevChNo",   "DevId",     "DevStreamNo", "RtspUrl",   "SipUrl",
    "HttpUrl",   "ExtParam1", "ExtParam2", "ExtParam3",   "ExtParam4"};
constexpr int kNamedIds = int(sizeof(kParamNames) / sizeof(kParamNames[0]));
static_assert(kNamedIds == 15);

// Room that must stay free in the text beyond a value being appended.
constexpr size_t kTextReserve = 32;

struct Entry {
  NPC_INT id;
  std::string value;  // at most 511 characters
};

}  // namespace

// names is indexed by id, and an empty slot marks an id that AddParam refuses.
struct _NPC_S_VPI_CP_PARAM_DATA {
  char names[NPC_D_VPI_CP_MAX_PARAM_ID_NUM][NPC_D_VPI_CP_NAME_SLOT_LEN] = {};
  char text[NPC_D_VPI_CP_TEXT_BUF_LEN] = {};
  std::vector<Entry> entries;
};

namespace {

const Entry* FirstEntry(const _NPC_S_VPI_CP_PARAM_DATA* r, NPC_INT id) {
  for (const Entry& e : r->entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

_NPC_S_VPI_CP_PARAM_DATA* NPC_F_VPI_CP_CreateConnectParam() {
  auto* r = new (std::nothrow) _NPC_S_VPI_CP_PARAM_DATA;
  if (!r) return nullptr;
  for (int i = 0; i < kNamedIds; ++i) {
    // The slot's last byte stays zero from the initializer, so the name is terminated even if
    // strncpy fills the rest.
    std::strncpy(r->names[i], kParamNames[i], NPC_D_VPI_CP_NAME_SLOT_LEN - 1);
  }
  try {
    // Reserves as many entries as AddParam allows, so the vector does not reallocate and value
    // pointers handed out stay good until the record is cleared or destroyed.
    r->entries.reserve(NPC_D_VPI_CP_MAX_PARAM_ID_NUM);
  } catch (const std::bad_alloc&) {
    delete r;
    return nullptr;
  }
  return r;
}

void NPC_F_VPI_CP_DestroyConnectParam(_NPC_S_VPI_CP_PARAM_DATA* record) {
  if (!record) return;
  NPC_F_VPI_CP_ClearParam(record);
  delete record;
}

void NPC_F_VPI_CP_ClearParam(_NPC_S_VPI_CP_PARAM_DATA* record) {
  if (!record) return;
  record->entries.clear();
  record->text[0] = '\0';
}

NPC_BOOL NPC_F_VPI_CP_AddParam(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id, const char* value) {
  if (!record || !value) return NPC_FALSE;
  // A comma separates pairs in the text, so a value holding one could not be parsed back. An '='
  // is fine, because parsing splits at the first one.
  if (std::strchr(value, ',')) return NPC_FALSE;
  if (id < 0 || id >= NPC_D_VPI_CP_MAX_PARAM_ID_NUM || record->names[id][0] == '\0') {
    return NPC_FALSE;
  }
  if (record->entries.size() >= size_t(NPC_D_VPI_CP_MAX_PARAM_ID_NUM)) return NPC_FALSE;

  size_t valueLen = std::strlen(value);
  size_t textLen = std::strlen(record->text);
  // The longest built-in name has 11 characters, so a pair adds at most 14 bytes beyond its value,
  // within the 32 reserved.
  if (valueLen + kTextReserve > size_t(NPC_D_VPI_CP_TEXT_BUF_LEN) - textLen) return NPC_FALSE;
  try {
    // Only the entry is shortened; the text receives the whole value.
    size_t kept = valueLen < size_t(NPC_D_VPI_CP_VALUE_BUF_LEN - 1)
                      ? valueLen
                      : size_t(NPC_D_VPI_CP_VALUE_BUF_LEN - 1);
    // Done before the text is touched, so a failed allocation leaves both forms as they were.
    record->entries.push_back(Entry{id, std::string(value, kept)});
  } catch (const std::bad_alloc&) {
    return NPC_FALSE;
  }

  // The room check above leaves space for the comma, the name (shorter than
  // its 32-byte slot), '=', the value and the NUL.
  char* p = record->text + textLen;
  if (textLen != 0) *p++ = ',';
  size_t nameLen = std::strlen(record->names[id]);
  std::memcpy(p, record->names[id], nameLen);
  p += nameLen;
  *p++ = '=';
  std::memcpy(p, value, valueLen);
  p[valueLen] = '\0';
  return NPC_TRUE;
}

const char* NPC_F_VPI_CP_GetParamStr(_NPC_S_VPI_CP_PARAM_DATA* record) {
  return record ? record->text : nullptr;
}

const char* NPC_F_VPI_CP_GetParamNameStrByParamId(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id) {
  if (!record || id < 0 || id >= NPC_D_VPI_CP_MAX_PARAM_ID_NUM) return nullptr;
  return record->names[id][0] ? record->names[id] : nullptr;
}

// Adds to what the record already holds. "VendorId=2020,Foo=1,DevPort=8000" adds ids 0 and 2 and
// skips Foo. If AddParam refuses a pair, the pairs before it stay.
NPC_BOOL NPC_F_VPI_CP_ParserParamStr(_NPC_S_VPI_CP_PARAM_DATA* record, const char* text) {
  if (!record || !text) return NPC_FALSE;
  std::string_view rest(text);
  while (true) {
    size_t eq = rest.find('=');
    // Text with no further '=', or starting with one, ends the parse as a success.
    if (eq == std::string_view::npos || eq == 0) return NPC_TRUE;
    std::string_view name = rest.substr(0, eq);
    size_t comma = rest.find(',', eq + 1);
    std::string_view value =
        rest.substr(eq + 1, comma == std::string_view::npos ? std::string_view::npos : comma - eq - 1);
    // An overlong name or value is skipped rather than failing the parse.
    if (name.size() < size_t(NPC_D_VPI_CP_PARSE_NAME_LIMIT) &&
        value.size() < size_t(NPC_D_VPI_CP_VALUE_BUF_LEN)) {
      for (NPC_INT id = 0; id < NPC_D_VPI_CP_MAX_PARAM_ID_NUM; ++id) {
        if (record->names[id][0] != '\0' && name == record->names[id]) {
          // AddParam needs a terminated string, which a view into the middle of the text is not.
          std::string copy(value);
          if (!NPC_F_VPI_CP_AddParam(record, id, copy.c_str())) return NPC_FALSE;
          break;
        }
      }
    }
    if (comma == std::string_view::npos) return NPC_TRUE;
    rest.remove_prefix(comma + 1);
  }
}

const char* NPC_F_VPI_CP_GetParamValue(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id) {
  if (!record) return nullptr;
  const Entry* e = FirstEntry(record, id);
  return e ? e->value.c_str() : nullptr;
}

NPC_BOOL NPC_F_VPI_CP_GetParamValue(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id, NPC_INT length,
                                    char* buffer) {
  if (!record || !buffer) return NPC_FALSE;
  const Entry* e = FirstEntry(record, id);
  if (!e) return NPC_FALSE;
  size_t n = e->value.size();
  // With length 8, a 10-character value is cut to 7 characters and the NUL, and the call still
  // succeeds.
  if (length >= 1 && n > size_t(length) - 1) n = size_t(length) - 1;
  std::memcpy(buffer, e->value.data(), n);
  buffer[n] = '\0';
  return NPC_TRUE;
}

// Text after the digits is ignored and a value without digits gives 0, both with NPC_TRUE; a
// missing id leaves out untouched.
NPC_BOOL NPC_F_VPI_CP_GetParamValueByInt(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id,
                                         NPC_INT* out) {
  if (!record || !out) return NPC_FALSE;
  const Entry* e = FirstEntry(record, id);
  if (!e) return NPC_FALSE;
  // atoi's result without its undefined overflow: the long value's low
  // 32 bits, as the C library computes it on this host.
  long long v = std::strtoll(e->value.c_str(), nullptr, 10);
  *out = NPC_INT(uint32_t(uint64_t(v)));
  return NPC_TRUE;
}

// Keeps the low 16 bits, so "70000" gives 4464. A null record is caught by the call below.
NPC_BOOL NPC_F_VPI_CP_GetParamValueByUShort(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id,
                                            NPC_USHORT* out) {
  if (!out) return NPC_FALSE;
  NPC_INT v = 0;
  if (!NPC_F_VPI_CP_GetParamValueByInt(record, id, &v)) return NPC_FALSE;
  *out = NPC_USHORT(uint32_t(v));
  return NPC_TRUE;
}
