// A fixture for module tests through the real protocol bus: the bus made
// from its vendor table, cameras whose callbacks collect what comes up, and
// the calls a camera makes (connect, orders with a body).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/PeerProcess.h"

namespace npc::test::kit {

// What one camera received: frames (the 64-byte head, then the payload),
// lost-link codes and alarm records.
struct BusSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> video, audio;
  std::vector<NPC_DWORD> states;
  std::vector<Bytes> alarms;

  static void Media(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, const NPC_BYTE* head, const NPC_BYTE* payload,
                    NPC_INT len) {
    auto* s = static_cast<BusSink*>(u);
    if (kind != NPC_D_NXTP_SYN_MEDIA_KIND_LIVE || head == nullptr) return;
    const size_t n = payload && len > 0 ? size_t(len) : 0;
    Bytes f(64 + n);
    std::memcpy(f.data(), head, 64);
    if (n > 0) std::memcpy(f.data() + 64, payload, n);
    std::lock_guard<std::mutex> lk(s->mu);
    (GetLe32(f, 0) == 1 ? s->audio : s->video).push_back(std::move(f));
    s->cv.notify_all();
  }
  static void State(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, NPC_DWORD code, const NPC_CHAR*) {
    auto* s = static_cast<BusSink*>(u);
    if (kind != NPC_D_NXTP_SYN_STATE_KIND_DISCONNECT) return;
    std::lock_guard<std::mutex> lk(s->mu);
    s->states.push_back(code);
    s->cv.notify_all();
  }
  static void Alarm(void* u, NPC_DWORD, const NPC_BYTE* rec, NPC_INT len) {
    auto* s = static_cast<BusSink*>(u);
    std::lock_guard<std::mutex> lk(s->mu);
    s->alarms.emplace_back(rec, rec + len);
    s->cv.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
  // The video payloads one after another.
  Bytes VideoStream() {
    std::lock_guard<std::mutex> lk(mu);
    Bytes es;
    for (const Bytes& f : video) es.insert(es.end(), f.begin() + 64, f.end());
    return es;
  }
};

class DpBusFixture : public ::testing::Test {
 protected:
  explicit DpBusFixture(NPC_DWORD vendor) : vendor_(vendor) {}
  void SetUp() override {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  // Sinks live as long as the fixture: a simulator that ends with its test
  // body still sends the camera its lost-link notice.
  BusSink& NewSink() {
    sinks_.push_back(std::make_unique<BusSink>());
    return *sinks_.back();
  }
  NPC_DWORD NewCamera(BusSink& sink) {
    NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn_, BusSink::Media, &sink, BusSink::Alarm, &sink, nullptr,
                                                  nullptr, BusSink::State, &sink, nullptr, nullptr);
    cams_.push_back(c);
    return c;
  }
  NPC_INT Call(NPC_DWORD orderId, const Bytes& body, Bytes* answer = nullptr, int waitMs = 15000) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, vendor_, body.data(), NPC_INT(body.size()), &result,
                                                 &buf, &size, &len, waitMs);
    if (answer && buf) answer->assign(buf, buf + len);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  }
  NPC_INT Connect(NPC_DWORD cam, int port, const std::string& user = "admin", const std::string& pwd = "",
                  int ch = 0, int stream = 0, const std::string& devId = "") {
    Bytes order = MakeConnectOrder(vendor_, cam, "127.0.0.1", port, user, pwd, ch, stream, 0, devId);
    return Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end()));
  }
  static Bytes Body(NPC_DWORD cam, size_t len, std::vector<std::pair<size_t, uint32_t>> words = {}) {
    Bytes b(len, 0);
    PutLe32(b, 0, cam);
    for (auto [off, v] : words) PutLe32(b, off, v);
    return b;
  }
  static std::string Log(PeerProcess& p) { return Joined(p.LinesPrinted()); }
  static void WriteBytes(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  // An H.264 clip of 2 s at 25 fps with an access unit delimiter before every
  // frame, made by ffmpeg in dir.
  static std::string MakeClip(const std::string& dir) {
    const std::string clip = dir + "/clip.h264";
    Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
          "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
    return clip;
  }
  // The frame hashes ffmpeg reads from a file.
  static std::string FrameMd5(const std::string& path) { return Shell("ffmpeg -v error -i " + path + " -f framemd5 -"); }

  NPC_DWORD vendor_;
  std::vector<std::unique_ptr<BusSink>> sinks_;
  NPC_HANDLE syn_ = nullptr;
  std::vector<NPC_DWORD> cams_;
};

}  // namespace npc::test::kit
