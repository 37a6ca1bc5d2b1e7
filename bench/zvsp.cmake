npc_add_bench(bench_zvsp SOURCES zvsp/bench_zvsp.cpp DEPS npc_protocols_zvsp npc_bus)
