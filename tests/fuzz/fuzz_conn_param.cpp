// Fuzz target: the connection-parameter text parser and the family getters.
// Any input text must parse without fault, keep the record's limits, and the
// record's own text must parse back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_VPI_CP_ConnectParam.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the parser reads up to the first NUL, as callers pass it

  _NPC_S_VPI_CP_PARAM_DATA* r = NPC_F_VPI_CP_CreateConnectParam();
  if (!r) return 0;
  NPC_F_VPI_CP_ParserParamStr(r, text.c_str());
  const char* built = NPC_F_VPI_CP_GetParamStr(r);
  Check(std::strlen(built) <= 1023);
  int count = 0;
  for (NPC_INT id = 0; id < NPC_D_VPI_CP_MAX_PARAM_ID_NUM; ++id) {
    const char* v = NPC_F_VPI_CP_GetParamValue(r, id);
    if (!v) continue;
    ++count;
    Check(std::strlen(v) <= 511 && !std::strchr(v, ','));
    char small[4];
    Check(NPC_F_VPI_CP_GetParamValue(r, id, sizeof small, small) && std::strlen(small) < sizeof small);
  }
  Check(count <= 15);  // first values only: one per named id

  // The record's text holds the same first values.
  _NPC_S_VPI_CP_PARAM_DATA* again = NPC_F_VPI_CP_CreateConnectParam();
  if (again) {
    Check(NPC_F_VPI_CP_ParserParamStr(again, built) == NPC_TRUE);
    for (NPC_INT id = 0; id < NPC_D_VPI_CP_MAX_PARAM_ID_NUM; ++id) {
      const char* a = NPC_F_VPI_CP_GetParamValue(r, id);
      const char* b = NPC_F_VPI_CP_GetParamValue(again, id);
      Check((a == nullptr) == (b == nullptr));
      if (a && b) Check(std::strcmp(a, b) == 0);
    }
    NPC_F_VPI_CP_DestroyConnectParam(again);
  }
  NPC_F_VPI_CP_DestroyConnectParam(r);

  // Every family getter with small fixed and caller-sized buffers.
  NPC_INT i1 = 0, i2 = 0, i3 = 0;
  NPC_USHORT u1 = 0, u2 = 0;
  char a[40], b[64], c[64], d[32];
  const char* t = text.c_str();
  NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(t, &i1, d, 8, a, 5, &u1, b, 3, c, 1, &i2, &i3);
  NPC_F_MPI_MON_VCP_General_GetConnParamEx(t, &i1, a, 40, &u1, b, 64, c, 64, &i2, &i3);
  NPC_F_MPI_MON_VCP_General_GetConnParam(t, &i1, a, 2, &u1, b, 2, c, 2, &i2);
  NPC_F_MPI_MON_VCP_OWSP_GetConnParam(t, &i1, &i2);
  NPC_F_MPI_MON_VCP_KOVP_GetConnParamEx(t, d, d, d, &i1, &i2);
  NPC_F_MPI_MON_VCP_EPMY_GetConnParam(t, d, &i1, d, &u1, &i2, &u2);
  NPC_F_MPI_MON_VCP_KOVP_GetConnParam(t, d, d, &i1);
  NPC_F_MPI_MON_VCP_VXSP_GetConnParam(t, a, 40, &u1, b, 64, c, 64, &i1);
  NPC_F_MPI_MON_VCP_CDSB_GetConnParam(t, a, &u1, b, c, &i1);
  NPC_F_MPI_MON_VCP_TBQS_GetConnParam(t, a, &u1, b, c, &i1);
  NPC_F_MPI_MON_VCP_FCAM_GetConnParam(t, a, &i1);
  NPC_F_MPI_MON_VCP_SHTL_GetConnParam(t, a, &u1, b, c, &i1, d);
  NPC_F_MPI_MON_VCP_VXPU_GetConnParam(t, d, &i1);
  NPC_F_MPI_MON_VCP_SZLC_GetConnParam(t, d, &i1);
  return 0;
}
