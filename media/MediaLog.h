// Log lines of the media pipeline: failures (level 2) and progress (level 0)
// go to standard error with a "media" tag. One place, so the pipeline can move
// to the runtime's log without touching its callers.
#pragma once

namespace npc::media {

// printf-style; level 2 marks a failure, lower levels are progress notes.
void LogF(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Progress notes are quiet unless NPC_MEDIA_VERBOSE is set in the environment.
bool VerboseLog();

}  // namespace npc::media
