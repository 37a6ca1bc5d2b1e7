# Select engine: TCP throughput and CPU per byte against a plain blocking
# recv loop, and event latency. Run: build/bench/bench_select [stream counts]
# [--seconds=S] [--repeats=N]
npc_add_bench(bench_select SOURCES net/select_bench.cpp DEPS npc_net npc_runtime)
