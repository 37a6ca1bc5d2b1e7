npc_add_bench(bench_runtime SOURCES runtime/bench_runtime.cpp DEPS npc_runtime)
