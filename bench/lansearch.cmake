# LAN device search: table update of a 4,000-device LAN and snapshot cost.
npc_add_bench(bench_lansearch SOURCES ${CMAKE_CURRENT_LIST_DIR}/lansearch/bench_lansearch.cpp
              DEPS npc_net)
