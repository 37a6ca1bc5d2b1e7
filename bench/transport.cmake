npc_add_bench(bench_transport SOURCES transport/bench_transport.cpp DEPS npc_net)
target_compile_definitions(bench_transport PRIVATE
  NPC_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers")
