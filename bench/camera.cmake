# Camera path under load: 16 cameras at 25 fps into their frame lists with a
# consumer each, and a PTZ round trip through the same worker.
# Run: build/bench/bench_camera [seconds] [cameras] [fps]
npc_add_bench(bench_camera SOURCES camera/camera_bench.cpp DEPS npc_camera npc_runtime)
