# Reliable UDP stream against TCP over a delayed, lossy namespace link (needs
# root; run it in tests/netns-run).
npc_add_bench(rudp_bench SOURCES net/rudp_bench.cpp ${CMAKE_SOURCE_DIR}/tests/net/RudpTestEnd.cpp
              DEPS npc_net npc_test_support)
