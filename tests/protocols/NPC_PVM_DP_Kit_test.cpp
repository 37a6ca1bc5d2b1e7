// The module kit: slot ids, the saved order, the senders, the gate and the
// bounded buffer; and the fake bus's piece cutting.
#include <gtest/gtest.h>

#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::dp;
using namespace npc::test::kit;

TEST(Kit, a) {}
