npc_add_bench(bench_zvsp SOURCES zvsp/bench_zvsp.cpp DEPS npc_protocols_zvsp npc_bus)
npc_add_bench(bench_zvsp_record SOURCES zvsp/bench_zvsp_record.cpp DEPS npc_protocols_zvsp npc_bus)
