# Protocol bus: order round trip idle and under 16 streams, worker CPU,
# frames carried. Run: build/bench/bench_bus [seconds per phase]
npc_add_bench(bench_bus SOURCES bus/bench_bus.cpp DEPS npc_bus)
target_compile_definitions(bench_bus PRIVATE NPC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
