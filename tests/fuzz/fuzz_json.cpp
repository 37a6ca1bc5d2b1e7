// Parses any text as a JSON document; what parses is read through a few
// paths, written, and the written text must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "npc/runtime/NPC_TOOLS_Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks a path to probe; the rest is the text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  NPC_HANDLE doc = NPC_F_JSON_READER_CreateJsonReader(text.c_str());
  if (!doc) return 0;

  static const char* paths[] = {"/", "a", "a[0]", "a[0][1]", "a/b", "\"a\"/b[2]", "Name",
                                "Channel[1]/Name", "x y[0] [0]", "\"\""};
  char buf[64];
  NPC_INT type = 0, count = 0, i = 0;
  NPC_UINT u = 0;
  double d = 0;
  NPC_BOOL b = 0;
  for (const char* p : paths) {
    NPC_F_JSON_READER_GetValueDataTypeByPath(doc, p, &type);
    NPC_F_JSON_READER_QueryClildNodeNum(doc, p, &count);
    NPC_F_JSON_READER_GetValueString(doc, p, buf, sizeof buf);
    NPC_F_JSON_READER_GetValueInt(doc, p, &i);
    NPC_F_JSON_READER_GetValueUint(doc, p, &u);
    NPC_F_JSON_READER_GetValueDouble(doc, p, &d);
    NPC_F_JSON_READER_GetValueBool(doc, p, &b);
  }
  NPC_F_JSON_READER_ModifyNode(doc, "a", NPC_D_JSON_TYPE_STRING, "x\"\\");
  NPC_F_JSON_READER_AddNodeInt(doc, "/", "n", -1);
  NPC_F_JSON_READER_DeleteNode(doc, "a[0]");

  const char* out = NPC_F_JSON_READER_OutputJsonDoc(doc);
  if (!out) std::abort();
  NPC_HANDLE again = NPC_F_JSON_READER_CreateJsonReader(out);
  if (!again) std::abort();  // the writer's output must always parse
  NPC_F_JSON_READER_DestroyJsonReader(again);
  NPC_F_JSON_READER_DestroyJsonReader(doc);
  return 0;
}
