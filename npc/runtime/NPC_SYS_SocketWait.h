// Waits on one socket measured on the library clock.
//
// poll() takes real milliseconds; these helpers slice a wait of library-clock
// time into short real polls, so that connect and read time-outs follow a
// manual or scaled clock in tests exactly as they follow real time otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "npc/runtime/NPC_TypeDefs.h"

namespace npc {

// Waits up to ms (clock time) for events on sock. 1 ready (the returned
// events in *revents), 0 time-out or stop requested (*runFlag cleared),
// -1 poll error.
int PollSocketFor(NPC_INT sock, short events, int64_t ms, short* revents = nullptr,
                  const std::atomic<NPC_BOOL>* runFlag = nullptr);

// Waits up to ms (clock time) for a started non-blocking connect.
// 0 connected, 1 time-out, 2 failed, 3 stop requested (*runFlag cleared).
int WaitConnectFor(NPC_INT sock, int64_t ms, const std::atomic<NPC_BOOL>* runFlag = nullptr);

}  // namespace npc
