/*
 * Formats a line in a local 1024-byte buffer, cutting longer text, and prints it under a mutex.
 */
#include "media/MediaLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace npc::media {

bool VerboseLog() {
  // Read once, so later changes go unnoticed; even an empty value counts.
  static const bool verbose = std::getenv("NPC_MEDIA_VERBOSE") != nullptr;
  return verbose;
}

void LogF(int level, const char* fmt, ...) {
  if (level < 2 && !VerboseLog()) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fprintf(stderr, "[media:%d] %s\n", level, line);
}

}  // namespace npc::media
