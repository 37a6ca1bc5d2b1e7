/*
 * Writes log lines to a file, the console, a listen service and an upload client, and hands
 * records to an external queue. LogF and InfoF format the text and pass it to the two entry
 * functions, which build the line in a shared buffer while holding the log mutex. The record is
 * built after that mutex is released and is queued under a second one. Settings live in the same
 * shared data and change under the log mutex.
 */
#include "npc/runtime/NPC_LOG_Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

NPC_C_LOG_SR_DATA& NPC_F_LOG_SR_Data() {
  // Kept to the end of the process: threads may still log during exit.
  static NPC_C_LOG_SR_DATA* d = new NPC_C_LOG_SR_DATA;
  return *d;
}

namespace {

constexpr const char* kHeadLogEn = "[Log]";
constexpr const char* kHeadPromptEn = "[Prompt]";
constexpr const char* kHeadLogZh = "[日志]";
constexpr const char* kHeadPromptZh = "[提示]";

struct tm LocalNow() {
  time_t t = npc::Clock::WallSec();
  struct tm tmv = {};
  localtime_r(&t, &tmv);
  return tmv;
}

// Fills the shared lineBuf, so the log mutex must be held. The result looks like "12:34:56
// [Log]  text".
void BuildLine(NPC_C_LOG_SR_DATA& d, const struct tm& now, const char* head, const char* text) {
  char tod[16];
  std::strftime(tod, sizeof tod, "%H:%M:%S", &now);
  d.lineBuf.clear();
  d.lineBuf.append(tod).append("    ").append(head).append("  ").append(text);
}

std::string CurrentDir() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return ".";
  return buf;
}

void TruncateFile(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// Opens and closes the file for each line, so nothing stays buffered between calls. If the file
// can't be opened, the line is lost without notice.
void AppendLine(const std::string& path, const std::string& line) {
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Step 3 of a failure line: the file output.
void WriteLineToFile(NPC_C_LOG_SR_DATA& d, const struct tm& now) {
  // An empty file name falls through to the daily files even in single-file mode. The size is
  // checked before the append, so the file can pass its limit by one line: with a limit of 1024, a
  // 1000-byte file still takes 100 more and is emptied at the next line.
  if (d.bSingleFileMode && !d.singleFileName.empty()) {
    struct stat st;
    uint64_t size = stat(d.singleFileName.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    // A maximum of 0 means no limit.
    if (d.maxSingleFileBytes > 0 && size >= d.maxSingleFileBytes) TruncateFile(d.singleFileName);
    AppendLine(d.singleFileName, d.lineBuf);
    return;
  }
  // The current directory is stored at the first write, so a later change of directory does not
  // move the log.
  if (d.logDir.empty()) d.logDir = CurrentDir();
  // checkedDir limits the mkdir attempt to once per directory setting. Its result is ignored; a
  // missing directory shows up as a failed open.
  if (d.checkedDir != d.logDir) {
    if (d.logDir != CurrentDir()) mkdir(d.logDir.c_str(), 0775);
    d.checkedDir = d.logDir;
  }
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &now);
  if (d.curDate != date) {
    d.curDate = date;
    d.lineCount = 0;
  }
  std::string path = d.logDir + "/Log" + date + ".txt";
  // The count covers lines written by this process since the date changed, not lines already in
  // the file. On reaching the limit the day's file is emptied and started again.
  if (d.lineCount >= NPC_D_LOG_DAILY_MAX_LINES) {
    d.lineCount = 0;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fclose(f);
  }
  AppendLine(path, d.lineBuf);
  ++d.lineCount;
}

// Step 5: the line with CR LF to the listen service and the upload client.
void HandLineOn(NPC_C_LOG_SR_DATA& d) {
  // Has to come after the file and console output, since the CR LF is added to the shared line
  // itself.
  if (!d.bServiceRunning && !d.pUpClient) return;
  d.lineBuf.append("\r\n");
  if (d.bServiceRunning && d.hServiceQueue)
    NPC_F_TOOLS_QUEUE_SetData(d.hServiceQueue, d.lineBuf.data(), NPC_INT(d.lineBuf.size()), 0);
  if (d.pUpClient)
    NPC_F_LOG_UPC_SendLogData(d.pUpClient, d.lineBuf.data(), NPC_INT(d.lineBuf.size()));
}

// Steps 2 to 5 of a failure line.
void FailureLineSteps(NPC_C_LOG_SR_DATA& d, const struct tm& now, const char* text) {
  BuildLine(d, now, d.bEnglishHead ? kHeadLogEn : kHeadLogZh, text);
  if (d.bWriteToFile) WriteLineToFile(d, now);
  if (!d.bConsoleOff) std::printf("%s\n", d.lineBuf.c_str());
  HandLineOn(d);
}

// Cuts at most max bytes without splitting a UTF-8 sequence.
size_t Utf8Cut(const char* text, size_t max) {
  // Looks at one byte more than max to tell whether a cut is needed. With max 4 and "abc" plus a
  // two-byte character, text[4] is a continuation byte, so n goes back to 3 and the whole
  // character is left out.
  size_t n = strnlen(text, max + 1);
  if (n <= max) return n;
  n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Step 7: the external record, built in the caller's storage outside the log
// mutex, and put on the queue that is set at that moment.
void PutRecord(NPC_C_LOG_SR_DATA& d, const struct tm& now, NPC_INT level, const char* text) {
  _NPC_S_LOG_SR_QUEUE_DATA rec;
  // The copies below write no NUL; the zero fill ends the text.
  std::memset(&rec, 0, sizeof rec);
  std::strftime(rec.szTime, sizeof rec.szTime, "%Y-%m-%d %H:%M:%S", &now);
  rec.iLevel = level;
  size_t tl = std::strlen(rec.szTime);
  std::memcpy(rec.szText, rec.szTime, tl);
  std::memcpy(rec.szText + tl, "  ", 2);
  size_t n = Utf8Cut(text, NPC_D_LOG_RECORD_TEXT_MAX);
  std::memcpy(rec.szText + tl + 2, text, n);
  // The queue is read again because it may have changed since the log mutex was released. Holding
  // recordMutex during the put means that once SetRecvLogQueue returns, no record is still going
  // to the old queue.
  std::lock_guard<std::mutex> lk(d.recordMutex);
  if (d.hRecvLogQueue) NPC_F_TOOLS_QUEUE_SetData(d.hRecvLogQueue, &rec, NPC_INT(sizeof rec), 0);
}

// True when a call would reach no output at all (the common case in the
// application, which turns file and console off and reads only records).
bool NothingToDo(const NPC_C_LOG_SR_DATA& d) {
  // A new output must be added here, or its lines are skipped when all others are off.
  // bInfoWriteFile is not needed, as it writes a file only together with bWriteToFile.
  return !d.bWriteToFile && d.bConsoleOff && !d.bServiceRunning && !d.pUpClient && !d.hRecvLogQueue;
}

}  // namespace

// One time value serves the line, the file date and the record, so they agree even at midnight.
// The queue handle copied under the lock only decides whether a record is built.
void NPC_F_LOG_SR_WriteLog(const NPC_CHAR* text, NPC_INT level) {
  if (!text) text = "";
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  struct tm now;
  NPC_HANDLE queue;
  {
    std::lock_guard<std::mutex> lk(d.mutex);
    if (NothingToDo(d)) return;
    now = LocalNow();
    FailureLineSteps(d, now, text);
    queue = d.hRecvLogQueue;
  }
  if (queue) PutRecord(d, now, level, text);
}

void NPC_F_LOG_SR_ShowInfo(const NPC_CHAR* text) {
  if (!text) text = "";
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  struct tm now;
  NPC_HANDLE queue;
  {
    std::lock_guard<std::mutex> lk(d.mutex);
    if (NothingToDo(d)) return;
    now = LocalNow();
    BuildLine(d, now, d.bEnglishHead ? kHeadPromptEn : kHeadPromptZh, text);
    if (!d.bConsoleOff) std::printf("%s\n", d.lineBuf.c_str());
    HandLineOn(d);
    // Runs the failure steps as well, which rebuild the line with the log head and send it through
    // their outputs in addition to the prompt line.
    if (d.bInfoWriteFile) FailureLineSteps(d, now, text);
    queue = d.hRecvLogQueue;
  }
  if (queue) PutRecord(d, now, 3, text);
}

void NPC_F_LOG_SR_SetLogDir(const NPC_CHAR* dir) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);
  // Cut to 255 bytes. Null clears the setting, and the next daily write takes the current
  // directory.
  d.logDir = dir ? std::string(dir).substr(0, 255) : std::string();
}

void NPC_F_LOG_SR_SetLogFileName(const NPC_CHAR* name) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);
  // Null switches back to daily files.
  d.bSingleFileMode = name != nullptr;
  d.singleFileName = name ? std::string(name).substr(0, 255) : std::string();
}

void NPC_F_LOG_SR_SetMaxLogFileSize(NPC_INT kilobytes) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);
  // Widened before multiplying: 4194304 KB gives 4294967296 bytes, too much for 32 bits. Zero or
  // less removes the limit.
  d.maxSingleFileBytes = kilobytes > 0 ? uint64_t(kilobytes) * 1024 : 0;
}

// The remaining settings are meant to be made before threads log; they take
// the mutex anyway, which costs nothing and keeps them race-free.
void NPC_F_LOG_SR_SetRecvLogQueue(NPC_HANDLE queue) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);
  // Takes the log mutex first and recordMutex second; PutRecord holds only the second, so the two
  // cannot block each other.
  std::lock_guard<std::mutex> rk(d.recordMutex);
  d.hRecvLogQueue = queue;
}

void NPC_F_LOG_SR_SetIfShowLog(NPC_BOOL on) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);
  d.bConsoleOff = !on;
}

void NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_BOOL on) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);
  d.bWriteToFile = on != 0;
}

void NPC_F_LOG_SR_SetIfShowEnglishLogHead(NPC_BOOL on) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);
  d.bEnglishHead = on != 0;
}

void NPC_F_LOG_SR_SetIfShowInfoWriteFile(NPC_BOOL on) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);
  d.bInfoWriteFile = on != 0;
}

NPC_BOOL NPC_F_LOG_UPC_SendLogData(_NPC_S_LOG_UPCLIENT_WORKDATA* client, const NPC_CHAR* line,
                                   NPC_INT length) {
  if (!client || !line || length <= 0) return NPC_FALSE;
  return NPC_F_TOOLS_QUEUE_SetData(client->hLineQueue, line, length, 0);
}

namespace npc {

std::string VFormat(const char* fmt, va_list ap) {
  char small[512];
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass needs its own copy. Each return path has to
  // end that copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  // The result excludes the NUL: 511 characters still fit the stack buffer, while 512 take the
  // second pass with a 513-byte string.
  if (size_t(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, size_t(n));
  }
  std::string s(size_t(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap2);
  va_end(ap2);
  s.resize(size_t(n));
  return s;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

// Formats before the outputs are checked, so the cost arises even when all are off. The finished
// text is passed on as plain text, and percent signs in it are not read again.
void LogF(NPC_INT level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  NPC_F_LOG_SR_WriteLog(s.c_str(), level);
}

void InfoF(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  NPC_F_LOG_SR_ShowInfo(s.c_str());
}

}  // namespace npc
