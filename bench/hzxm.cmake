# XM live media from tests/peers/xm_device.py through the real bus, against a
# plain TCP read of the same bytes. Run: build/bench/bench_hzxm [seconds]
npc_add_bench(bench_hzxm SOURCES hzxm/bench_hzxm.cpp DEPS npc_protocols_hzxm npc_bus npc_test_support)
target_compile_definitions(bench_hzxm PRIVATE NPC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
