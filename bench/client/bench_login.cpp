// The login's list work: parsing a login answer of n devices into the tree
// and the parameter list (time to tree ready), the saved-login start from
// the per-user files, and a state answer for 10,000 cloud devices through
// the client's device-id indexes, rounds alternating with the same work done
// with two look-ups a device in hash maps of the bench's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchRatio.h"
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// Keeps the saved files in memory, so that the saved-login figure holds the client's own reading
// work and no disk time.
class MemFiles : public NPC_I_MPI_MON_FileOpPerformer {
 public:
  // An unknown name returns false and leaves the caller's buffer as it was.
  bool ReadFileData(const std::string& name, std::vector<uint8_t>* data, NPC_DWORD*) override {
    auto it = files_.find(name);
    if (it == files_.end()) return false;
    *data = it->second;
    return true;
  }
  bool WriteFileData(const std::string& name, const uint8_t* data, size_t len, NPC_DWORD) override {
    // A second write under the same name replaces the whole content, so nothing of a longer
    // earlier file remains.
    files_[name].assign(data, data + len);
    return true;
  }

 private:
  std::map<std::string, std::vector<uint8_t>> files_;
};

// n cloud devices under one folder, as the login answer's items.
std::vector<NPC_BYTE> Items(int n) {
  // The buffer starts out null with zero capacity and length, and each add call gets all three by
  // address to append one item. It is copied into a vector at the end and then freed here.
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  // The folder goes in first, so a parsed list has n + 1 items, with the folder at index 0 and
  // device i at index i + 1.
  _NPC_S_MPI_MON_UDMK_DEV_ITEM folder;
  folder.dwNodeId = 1;
  std::strcpy(folder.sNodeName, "All");
  NPC_F_MPI_MON_PR_UDMK_AddDevListItem(&buf, &cap, &len, folder);
  for (int i = 0; i < n; ++i) {
    _NPC_S_MPI_MON_UDMK_DEV_ITEM it;
    // Id 1 belongs to the folder, so devices start at 2: device 0 is node 2 with the device id
    // "zn00000000".
    it.dwNodeId = NPC_DWORD(i + 2);
    it.dwParentNodeId = 1;
    it.ucNodeType = 3;
    it.usVendorId = 2190;
    std::snprintf(it.sNodeName, sizeof it.sNodeName, "Cloud camera %d", i);
    std::snprintf(it.sDevId, sizeof it.sDevId, "zn%08d", i);
    // The state benchmark's anchor takes just entries of connection mode 2 into its cloud map, so
    // another value here would leave it nothing to update.
    it.iConnMode = 2;
    // The device id is an input to the connection text, so it must be filled in before this call.
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(it.sConnParam, 2190, it.sDevId, "0.0.0.0", 0,
                                              "admin", "pw", 0, 0);
    it.iPopedomNum = 4;
    NPC_F_MPI_MON_PR_UDMK_AddDevListItem(&buf, &cap, &len, it);
  }
  std::vector<NPC_BYTE> out(buf, buf + len);
  free(buf);
  return out;
}

// The caller owns the client and must give it back through FreeClient, which also frees the push
// queue made here.
_NPC_S_MPI_MON_CLIENT_DATA* NewClient() {
  NPC_F_LOG_SR_SetIfShowLog(0);
  auto* c = new _NPC_S_MPI_MON_CLIENT_DATA;
  NPC_F_TOOLS_QUEUE_InitQueue(&c->hPushQueue, NPC_D_MPI_MON_CLT_PUSH_QUEUE_SIZE);
  std::strcpy(c->sUserId, "bench");
  return c;
}

void FreeClient(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  NPC_F_TOOLS_QUEUE_FreeQueue(&c->hPushQueue);
  delete c;
}

// Takes records until the queue yields none. The length is passed by address and is set back to
// the full size before each take. The record buffer is static, so two threads must not drain at
// once.
void Drain(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  static NPC_BYTE rec[NPC_D_MPI_MON_PUSH_MSG_SIZE];
  NPC_INT len = sizeof rec;
  while (NPC_F_TOOLS_QUEUE_GetData(c->hPushQueue, rec, &len, 0)) len = sizeof rec;
}

void BM_LoginAnswerToTreeReady(benchmark::State& st) {
  const int n = int(st.range(0));
  std::vector<NPC_BYTE> body = Items(n);
  auto* c = NewClient();
  // The same client is used throughout, so from the second iteration on the lists are saved over
  // those of the iteration before.
  for (auto _ : st) {
    std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> items;
    NPC_INT cur = 0;
    // The checks stop at the first failure: the tree is saved only after a good parse, and the
    // parameter list only after the tree. The expected count is n + 1 because of the folder.
    if (!NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(body.data(), NPC_INT(body.size()), &cur,
                                                     n + 1, &items) ||
        !NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(c, items) ||
        !NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(c, items))
      st.SkipWithError("login answer refused");
  }
  st.SetItemsProcessed(st.iterations() * n);
  FreeClient(c);
}
BENCHMARK(BM_LoginAnswerToTreeReady)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SavedLoginStart(benchmark::State& st) {
  const int n = int(st.range(0));
  MemFiles files;
  // The performer is set outside the client and points at a local object, so it is reset to null
  // before this function returns; otherwise a dangling pointer would stay behind.
  NPC_F_MPI_MON_CLT_SetFileOpPerformer(&files);
  auto* c = NewClient();
  std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> items;
  std::vector<NPC_BYTE> body = Items(n);
  NPC_INT cur = 0;
  NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(body.data(), NPC_INT(body.size()), &cur, n + 1,
                                              &items);
  NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(c, items);
  NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(c, items);
  // Both files are written once before timing starts, so the loop measures reading alone.
  NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c);
  NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(c);
  for (auto _ : st) {
    if (!NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevList(c) ||
        !NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevParamList(c))
      st.SkipWithError("files not read");
  }
  st.SetItemsProcessed(st.iterations() * n);
  FreeClient(c);
  NPC_F_MPI_MON_CLT_SetFileOpPerformer(nullptr);
}
BENCHMARK(BM_SavedLoginStart)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Every one of 10,000 cloud devices changes state once per iteration. With
// "indexed" the client's own call does it; without, the anchor: the same
// work with two look-ups a device in hash maps built beforehand (cloud
// entries by device id, tree nodes by device id), each changed node encoded
// into a node-update push put on the same queue.
void BM_StateAnswer10kCloudDevices(benchmark::State& st) {
  const int n = 10000;
  const bool indexed = st.range(0) != 0;
  auto* c = NewClient();
  // Made once: the runner calls this function again for every run.
  static const std::vector<NPC_BYTE> body = Items(n);
  std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM> items;
  NPC_INT cur = 0;
  NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(body.data(), NPC_INT(body.size()), &cur, n + 1,
                                              &items);
  NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(c, items);
  NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(c, items);
  std::vector<std::string> ids;
  // Index 0 is the folder, which has no device id, hence the + 1.
  for (int i = 0; i < n; ++i) ids.push_back(items[size_t(i) + 1].sDevId);
  // Reads at most 31 characters and stops earlier at a zero, so a field without a terminator is
  // not read past that point.
  auto key = [](const char* id) { return std::string(id, strnlen(id, 31)); };
  // The maps hold positions in the client's lists, several per id if an id repeats. They stay
  // valid because the timed work changes fields of entries and neither adds nor moves any.
  std::unordered_map<std::string, std::vector<size_t>> cloud, tree;
  for (size_t i = 0; i < c->devParams.size(); ++i)
    if (c->devParams[i].tParam.dwConnMode == 2 && c->devParams[i].sDevId[0])
      cloud[key(c->devParams[i].sDevId)].push_back(i);
  for (size_t i = 0; i < c->tree.size(); ++i)
    if (c->tree[i].tNode.dwNodeType != 0 && c->tree[i].tNode.sDevId[0])
      tree[key(c->tree[i].tNode.sDevId)].push_back(i);
  std::vector<std::string> hits;
  std::vector<_NPC_S_MPI_MON_PUSH_MSG> pushes;
  NPC_INT state = 0;
  for (auto _ : st) {
    for (const auto& id : ids) {
      if (indexed) {
        NPC_F_MPI_MON_DevParamList_SetDevState(c, id.c_str(), state);
      } else {
        hits.clear();
        pushes.clear();
        {
          // The two locks are taken one after the other, not nested: the ids found under this one
          // are copied into hits and looked up in the tree under the second.
          std::lock_guard<std::mutex> lk(c->devParamLock);
          auto it = cloud.find(id);
          if (it == cloud.end()) continue;
          for (size_t pos : it->second) {
            c->devParams[pos].iOnline = state;
            hits.push_back(key(c->devParams[pos].tParam.sDevId));
          }
        }
        // Any nonzero state becomes 1, so it can be compared with the node's flag.
        const NPC_BYTE flag = state ? 1 : 0;
        {
          std::lock_guard<std::mutex> lk(c->treeLock);
          for (const auto& h : hits) {
            auto it = tree.find(h);
            if (it == tree.end()) continue;
            for (size_t pos : it->second) {
              _NPC_S_MPI_MON_DEV_NODE& node = c->tree[pos].tNode;
              // A node that already has this flag gives no push, so only real changes are encoded
              // and queued.
              if (node.ucOnline == flag) continue;
              node.ucOnline = flag;
              _NPC_S_MPI_MON_PUSH_MSG m;
              m.SetType(NPC_D_MPI_MON_PUSH_TYPE_NODE_UPDATE);
              // The message carries the value 1 at offset 4 and the encoded node from offset 8 on.
              m.SetU32(4, 1);
              NPC_F_MPI_MON_DevNode_Encode(node, m.bytes + 8);
              pushes.push_back(m);
            }
          }
        }
        if (!pushes.empty()) {
          NPC_UINT64 none = 0;
          // The exchange succeeds only while the stored value is 0, so an earlier mark is kept. A
          // failed exchange overwrites none, which is why it is declared afresh each time.
          c->tFirstUnsavedStateSec.compare_exchange_strong(none, 1);
        }
        // Queued after both locks are released, so neither is held during the queue's work.
        for (const auto& m : pushes) NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, "bench");
      }
      // Both variants drain after each device, so they carry the same queue cost and pushes do not
      // pile up over the 10,000 devices.
      if (c->hPushQueue) Drain(c);
    }
    // Alternates 0 and 1. With a constant state, later iterations would find the flags already set
    // and the anchor would push nothing.
    state ^= 1;
  }
  st.SetItemsProcessed(st.iterations() * n);
  FreeClient(c);
}

}  // namespace

int main(int argc, char** argv) {
  // Indexed and anchor alternate, A B A B ..., so that drift moves both alike.
  constexpr int kRounds = 5;
  // Five rounds register ten runs under one name, indexed first in each pair. This must come
  // before RunAll, which runs what is registered.
  for (int round = 0; round < kRounds; ++round)
    benchmark::RegisterBenchmark("BM_StateAnswer10kCloudDevices", BM_StateAnswer10kCloudDevices)
        ->ArgName("indexed")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
  npc::bench::RecordingReporter rep;
  if (!npc::bench::RunAll(&argc, argv, &rep)) return 1;
  // Each call collects the five rounds of one variant, and PairRatios then sets them against each
  // other on CPU time.
  const auto indexed = rep.FindAll("BM_StateAnswer10kCloudDevices/indexed:1");
  const auto plain = rep.FindAll("BM_StateAnswer10kCloudDevices/indexed:0");
  std::printf("ratio: state answer for 10,000 cloud devices, the client's device-id indexes / two hash look-ups "
              "a device doing the same updates and pushes (anchor), CPU time, pairs run A B A B: %s\n",
              npc::bench::ShowSpread(npc::bench::PairRatios(
                  indexed, plain, [](const npc::bench::RunFigures& f) { return f.cpuSec; })).c_str());
  return 0;
}
