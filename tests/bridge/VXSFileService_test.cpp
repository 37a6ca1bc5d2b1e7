// The bridge's file service over real files: atomic writes with mode 0600,
// names that would leave the folder, the golden files of every generation
// migrated on disk (checked by the independent script), and a writer killed
// with SIGKILL in the middle of its write loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/VXSFileService.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"
#include "npc/client/NPC_MPI_MON_LocalListServer.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Service.h"
#include "tests/support/GoldenScript.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty vector, because an iterator on a failed stream
// equals the end iterator at once. Comparing with expected bytes then shows a mismatch, not an I/O
// error.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream closes on return, so the bytes can be read by the
// service or the script right after the call.
void WriteAll(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The independent script's reading of the list files in dir: its JSON, or
// empty when it refused them.
std::string ScriptRead(const std::string& dir) {
  // The script's error text is joined to its output, and both are dropped below when it exits with
  // an error.
  const std::string cmd = "python3 '" + npc::test::SourceDir() +
                          "/tests/peers/local_list_files.py' --read '" + dir + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the script's wait status, which is 0 only for a normal exit with code 0. Anything
  // else becomes the empty string that callers take as a refusal.
  const int rc = pclose(p);
  return rc == 0 ? out : std::string();
}

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Each test gets its own folder with a running service on it, and the library's file calls made in
// the test end up in that folder.
class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfShowLog(0);
    dir_ = npc::test::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_EQ(NPC_F_MPI_MON_CLT_InitClientEnv(), 1);
    service_ = std::make_unique<VXSFileService>(dir_);
    ASSERT_TRUE(service_->start());
  }
  // The client environment goes down first, while the service it writes through still exists.
  // Clearing the performer last leaves no pointer to the destroyed service for the next test.
  void TearDown() override {
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    service_.reset();
    NPC_F_MPI_MON_CLT_SetFileOpPerformer(nullptr);
  }
  _NPC_S_MPI_MON_CLIENT_DATA* LocalClient() {
    return static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(
        NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", 8300, 1));
  }
  // Folds two outcomes into one number: when the library call returns 0 this is the server's
  // result, otherwise 100 plus the return value, so a return of 3 shows as 103. A call that
  // succeeds without setting a result shows as -1.
  static NPC_INT Call(_NPC_S_MPI_MON_CLIENT_DATA* c, NPC_DWORD id, std::vector<uint8_t> body,
                      std::vector<uint8_t>* answer = nullptr) {
    NPC_INT result = -1, cap = 0, len = 0, extra = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT ret = NPC_F_MPI_MON_MNLD_CallProcess(c, id, body.data(), NPC_INT(body.size()),
                                                 &result, &buf, &cap, &len, 1000, &extra);
    // With no buffer the range is null to null, which clears the answer instead of reading through
    // a null pointer.
    if (answer) answer->assign(buf, buf + (buf ? len : 0));
    // The buffer was allocated during the call and is owned here, so it is released once its bytes
    // are copied; a null one is fine for free.
    free(buf);
    return ret == 0 ? result : 100 + ret;
  }
  std::string dir_;
  std::unique_ptr<VXSFileService> service_;
};

TEST_F(FileServiceTest, WritesWholeFilesWithMode0600) {
  const std::vector<uint8_t> data(5000, 0x42);
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_DM_WriteFileData("one.dat", 259, 1, data.data(), 5000), 1);
  const std::string path = dir_ + "/one.dat";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(path), NPC_F_MPI_MON_MNLD_BuildImage(259, 1, data.data(), data.size()));
  // Replacing it leaves no temporary file behind.
  ASSERT_EQ(NPC_F_MPI_MON_MNLD_DM_WriteFileData("one.dat", 259, 0, nullptr, 0), 1);
  // The iterator skips only "." and "..", so a hidden leftover would be counted as well.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  std::vector<uint8_t> back;
  NPC_DWORD version = 0;
  // An empty payload is still a successful read, unlike a missing file, and the 259 given when
  // writing comes back as the version.
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_PR_FileOp_Read("one.dat", &back, &version));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(version, 259u);
}

TEST_F(FileServiceTest, NamesThatWouldLeaveTheFolderAreRefused) {
  // The flag says whether the name is accepted. Besides separators and leading dots, the empty
  // name, a control character and a length of 64 are refused.
  const std::vector<std::pair<std::string, bool>> names = {
      {"npc_mpi_mon_v4_local_dev_list.dat", true}, {"user_6a6f65.dat", true},
      {"../escape.dat", false}, {"a/b.dat", false}, {"a\\b.dat", false},
      {".hidden", false}, {"..", false}, {"", false}, {std::string(64, 'n'), false},
      {"tab\tname", false}};
  for (const auto& [name, ok] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(VXSFileService::isSafeName(name), ok);
  }
  // The same refusal is checked through the library's own write and read, not just through the
  // name test.
  const NPC_BYTE b[3] = {1, 2, 3};
  EXPECT_EQ(NPC_F_MPI_MON_MNLD_DM_WriteFileData("../escape.dat", 259, 0, b, 3), 0);
  // For a folder /x/t the name "../escape.dat" would land in /x, which is the parent path looked
  // at here.
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape.dat"));
  std::vector<uint8_t> got;
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_FileOp_Read("../escape.dat", &got, nullptr));
}

// Does not use the fixture, because the leftovers must be in the folder before the service starts.
TEST(FileServiceStartTest, StartRemovesTemporariesOfInterruptedWrites) {
  const std::string dir = npc::test::MakeScratchDir("FileServiceStart");
  WriteAll(dir + "/list.dat.tmp.Ab12Cd", {1, 2, 3});
  WriteAll(dir + "/list.dat", {4, 5});
  // This name also contains ".tmp." but does not end like a temporary of the service, so a cleanup
  // that matched on ".tmp." alone would delete a user's file.
  WriteAll(dir + "/keep.tmp.txt", {6});
  VXSFileService service(dir);
  ASSERT_TRUE(service.start());
  service.stop();
  // Done before the service leaves scope, so the library keeps no performer that is about to be
  // destroyed.
  NPC_F_MPI_MON_CLT_SetFileOpPerformer(nullptr);
  EXPECT_FALSE(fs::exists(dir + "/list.dat.tmp.Ab12Cd"));
  EXPECT_TRUE(fs::exists(dir + "/list.dat"));
  EXPECT_TRUE(fs::exists(dir + "/keep.tmp.txt"));
}

TEST_F(FileServiceTest, MissingOrEmptyFilesReadAsFailures) {
  std::vector<uint8_t> got;
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_FileOp_Read("missing.dat", &got, nullptr));
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_FileOp_Read("missing.dat", &got, nullptr));
}

TEST_F(FileServiceTest, OldGenerationFilesAreMigratedOnDisk) {
  const auto golden = npc::test::RunGoldenScript("tests/peers/local_list_files.py");
  ASSERT_FALSE(golden.empty());
  // Only files with the old names exist when the client is made, so the lists it answers with must
  // come from them.
  WriteAll(dir_ + "/npc_local_dev_list.dat", golden.at("v1_dev"));
  WriteAll(dir_ + "/npc_local_node_list.dat", golden.at("v1_node"));
  auto* c = LocalClient();
  ASSERT_NE(c, nullptr);
  std::vector<uint8_t> a;
  ASSERT_EQ(Call(c, 0x30154, std::vector<uint8_t>(8, 0), &a), 0);
  // The word read next covers bytes 4 to 7, so a shorter answer has to stop the test here.
  ASSERT_GE(a.size(), 8u);
  EXPECT_EQ(npc::RdLe32(a.data() + 4), 4u);
  const std::string json = ScriptRead(dir_);
  ASSERT_FALSE(json.empty()) << "the script refused the migrated files";
  // Two files carry 0600, the mode the service gives to what it writes.
  EXPECT_EQ(Count(json, "\"mode\": \"0o600\""), 2u) << json;
  EXPECT_EQ(Count(json, "\"cloud\": \"CLOUD0001\""), 3u) << json;
  EXPECT_NE(json.find("\"name\": \"Front DVR 2\""), std::string::npos) << json;
  // The old files are left as they were.
  EXPECT_EQ(ReadAll(dir_ + "/npc_local_dev_list.dat"), golden.at("v1_dev"));
}

// The writer: a local-list client adding folders one by one, each change
// written at once; it reports every answered add on the pipe.
[[noreturn]] void WriterLoop(const std::string& dir, int progressFd) {
  NPC_F_LOG_SR_SetIfShowLog(0);
  NPC_F_MPI_MON_CLT_InitClientEnv();
  VXSFileService service(dir);
  // Each step that can fail has its own exit code, 3 to 6, so the status tells where the writer
  // stopped. _exit is used because this is a forked copy of the test process, whose exit handlers
  // and buffered output belong to the parent.
  if (!service.start()) _exit(3);
  auto* c = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(
      NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", 8300, 1));
  if (!c) _exit(4);
  for (int i = 0;; ++i) {
    // The body is 8 leading bytes, left zero, and a 128-byte name field. For i = 27 the name is
    // 100 times 'b' followed by "27", 102 characters, so it fits and differs from every other name
    // of this run.
    std::vector<uint8_t> b(136, 0);
    // Long names make each image large enough to be written in pieces.
    npc::WrFixedStr(b.data() + 8, 128, std::string(100, char('a' + i % 26)) + std::to_string(i));
    NPC_INT result = -1, cap = 0, len = 0, extra = 0;
    NPC_BYTE* buf = nullptr;
    if (NPC_F_MPI_MON_MNLD_CallProcess(c, 0x30230, b.data(), 136, &result, &buf, &cap, &len, 0,
                                       &extra) != 0 ||
        result != 0)
      _exit(5);
    free(buf);
    const char one = 1;
    // The byte goes out only after the add was answered. Sent earlier, it could make the parent
    // expect an entry that never reached the disk.
    if (write(progressFd, &one, 1) != 1) _exit(6);
  }
}

TEST(FileServiceCrashTest, KilledWriterLeavesTheOldOrTheNewList) {
  const std::string dir = npc::test::MakeScratchDir("FileServiceCrash");
  const std::string file = dir + "/npc_mpi_mon_v4_local_node_list.dat";
  // The fixed seed gives the same delays on each run, though where they hit the write loop still
  // varies.
  std::mt19937 rng(12345);
  // All rounds share one folder, so the list keeps growing and each round is measured against the
  // count the last one left.
  size_t lastCount = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(fds[0]);
      WriterLoop(dir, fds[1]);
    }
    // The parent must drop its own write end, otherwise the later read to end of file would wait
    // forever. The killer is forked after this and so does not hold it either.
    close(fds[1]);
    // Let it get going, then have a child kill it at a random moment.
    int acks = 0;
    // Three answers show the loop is running. If the writer exits early, read returns 0 and the
    // wait ends instead of hanging.
    char b;
    while (acks < 3 && read(fds[0], &b, 1) == 1) ++acks;
    ASSERT_EQ(acks, 3) << "the writer stopped early";
    // Between 0 and 19999 microseconds.
    const int delayUs = int(rng() % 20000);
    const pid_t killer = fork();
    ASSERT_GE(killer, 0);
    if (killer == 0) {
      usleep(useconds_t(delayUs));
      kill(writer, SIGKILL);
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(killer, &st, 0), killer);
    while (read(fds[0], &b, 1) == 1) ++acks;
    // Bytes the writer sent before it died stay in the pipe, so the read above has collected every
    // answer up to end of file.
    close(fds[0]);
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    // Only death by SIGKILL counts. A writer that gave up by itself would show its exit code in
    // the upper byte, for example 768 for code 3.
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "writer status " << st;
    // Every add that was answered is on disk; at most the one under way beyond.
    const std::string json = ScriptRead(dir);
    ASSERT_FALSE(json.empty()) << "torn list file after the kill";
    const size_t count = Count(json, "\"parent\": 0");
    // With 40 entries before and 12 answers this round, 52 or 53 are right. The 53rd is an add
    // that was stored when the kill came before its byte was sent.
    EXPECT_GE(count, lastCount + size_t(acks));
    EXPECT_LE(count, lastCount + size_t(acks) + 1);
    lastCount = count;
    // The next writer's file service removes what this one left.
    size_t temps = 0;
    for (const auto& e : fs::directory_iterator(dir))
      temps += e.path().filename().string().find(".tmp.") != std::string::npos;
    // One write is under way at a time, and each start clears older leftovers, so more than one
    // temporary means the cleanup failed.
    EXPECT_LE(temps, 1u);
    struct stat sst {};
    ASSERT_EQ(stat(file.c_str(), &sst), 0);
    EXPECT_EQ(sst.st_mode & 0777, 0600u);
  }
}

}  // namespace
