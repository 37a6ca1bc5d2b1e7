// The monitor client: parsing a compound list answer of login size, and the
// push dispatch rate into a device tree.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// Writes the tag byte 0x9F, a 16-bit length with its low byte first, the characters and a closing
// zero. The length counts that zero: "msg-0" becomes 9F 06 00, five characters and 00, nine bytes
// in all. A string must stay under 65535 characters, or the length wraps.
void AddStr(std::vector<uint8_t>* b, const std::string& s) {
  b->push_back(0x9F);
  uint16_t n = uint16_t(s.size() + 1);
  b->push_back(uint8_t(n));
  b->push_back(uint8_t(n >> 8));
  b->insert(b->end(), s.begin(), s.end());
  b->push_back(0);
}

// An announcement list of n items, as the server sends it.
std::vector<uint8_t> AnnoBody(int n) {
  std::vector<uint8_t> b;
  // Each item is four strings in a fixed order. The body carries no item count, so the parser has
  // to be told n separately.
  for (int i = 0; i < n; ++i) {
    AddStr(&b, "msg-" + std::to_string(i));
    AddStr(&b, "2026-12-26 18:00:00");
    AddStr(&b, "Device " + std::to_string(i) + " went offline");
    AddStr(&b, std::string(120, 'x'));
  }
  return b;
}

void BM_ParseCompoundList(benchmark::State& st) {
  const int n = int(st.range(0));
  std::vector<uint8_t> body = AnnoBody(n);
  for (auto _ : st) {
    NPC_BYTE* recs = nullptr;
    if (!NPC_F_MPI_MON_PR_ParserAnnoRespBody(body.data(), NPC_INT(body.size()), n, &recs))
      st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(recs);
    // The parser hands back a heap block that the caller owns. It is released inside the timed
    // loop, so its cost is part of the figure.
    free(recs);
  }
  st.SetItemsProcessed(st.iterations() * n);
  st.SetBytesProcessed(st.iterations() * int64_t(body.size()));
}
BENCHMARK(BM_ParseCompoundList)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The anchor: the same answer's bytes copied once into a fresh buffer.
void BM_CopyCompoundList(benchmark::State& st) {
  std::vector<uint8_t> body = AnnoBody(int(st.range(0)));
  for (auto _ : st) {
    void* copy = malloc(body.size());
    std::memcpy(copy, body.data(), body.size());
    benchmark::DoNotOptimize(copy);
    // Together with DoNotOptimize this makes the copied bytes count as observed; otherwise the
    // compiler could drop a copy into a buffer that is freed unread.
    benchmark::ClobberMemory();
    free(copy);
  }
  st.SetBytesProcessed(st.iterations() * int64_t(body.size()));
}
BENCHMARK(BM_CopyCompoundList)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Node-update pushes for random nodes of a tree of n nodes; the push queue is
// drained as the application would.
void BM_PushDispatch(benchmark::State& st) {
  NPC_F_LOG_SR_SetIfShowLog(0);
  const int n = int(st.range(0));
  auto* c = new _NPC_S_MPI_MON_CLIENT_DATA;
  NPC_F_TOOLS_QUEUE_InitQueue(&c->hPushQueue, NPC_D_MPI_MON_CLT_PUSH_QUEUE_SIZE);
  // Ids run from 1 to n, the same range the pushes draw from, so each push names a node that is in
  // the tree.
  for (int i = 1; i <= n; ++i) {
    _NPC_S_MPI_MON_DEV_NODE node;
    node.dwNodeId = NPC_DWORD(i);
    node.dwNodeType = 3;
    NPC_F_MPI_MON_CLT_PR_DevList_PutNode(c, node);
  }
  // A 24-byte head and a 168-byte body, whose length goes in at offset 20. The packet is built
  // once; the loop rewrites just the node id.
  std::vector<uint8_t> pkt(24 + 168, 0);
  npc::WrLe16(pkt.data(), 0x0100);
  npc::WrLe32(pkt.data() + 4, 0x30404);
  npc::WrLe32(pkt.data() + 20, 168);
  npc::WrLe32(pkt.data() + 24, 1);
  npc::WrLe32(pkt.data() + 24 + 12, 3 | (1009u << 16));
  std::memcpy(pkt.data() + 24 + 16, "camera", 6);
  uint32_t id = 1;
  NPC_BYTE rec[NPC_D_MPI_MON_PUSH_MSG_SIZE];
  for (auto _ : st) {
    // Unsigned wrap-around keeps this sequence defined and the same in each run. With n = 100 the
    // first value, 1103527590, leaves 90, so node 91 is updated.
    id = id * 1103515245u + 12345u;
    npc::WrLe32(pkt.data() + 24 + 4, 1 + id % NPC_DWORD(n));
    NPC_F_MPI_MON_TRANS_CALLBACK_RecvData(c, pkt.data(), NPC_INT(pkt.size()));
    NPC_INT len = sizeof rec;
    NPC_F_TOOLS_QUEUE_GetData(c->hPushQueue, rec, &len, 0);
  }
  st.SetItemsProcessed(st.iterations());
  NPC_F_TOOLS_QUEUE_FreeQueue(&c->hPushQueue);
  delete c;
}
BENCHMARK(BM_PushDispatch)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  npc::bench::RecordingReporter rep;
  if (!npc::bench::RunAll(&argc, argv, &rep)) return 1;
  // The argument is part of the name, so 10000 has to stay in both Arg lists for the ratio to be
  // printed.
  const auto* parse = rep.Find("BM_ParseCompoundList/10000");
  const auto* copy = rep.Find("BM_CopyCompoundList/10000");
  if (parse && copy)
    std::printf("ratio: compound list of 10,000 items, parse / memcpy of the same bytes, time %.1f\n",
                parse->realSec / copy->realSec);
  else
    std::printf("ratio: none (BM_ParseCompoundList/10000 or BM_CopyCompoundList/10000 did not run)\n");
  return 0;
}
