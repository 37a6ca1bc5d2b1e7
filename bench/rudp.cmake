# Reliable UDP stream against TCP over a delayed, lossy namespace link (needs
# root; run it in tests/netns-run).
npc_add_bench(rudp_bench SOURCES net/rudp_bench.cpp ${CMAKE_SOURCE_DIR}/tests/net/RudpTestEnd.cpp
              DEPS npc_net npc_test_support)
# Draining a full reliable-UDP send buffer of the bus (4 MB, 4 KB pieces) to
# a loopback peer, against a plain ring of the same bytes.
npc_add_bench(rudp_drain_bench SOURCES net/rudp_drain_bench.cpp ${CMAKE_SOURCE_DIR}/tests/net/RudpTestEnd.cpp
              DEPS npc_bus npc_net npc_test_support)
