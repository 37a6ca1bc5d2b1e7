# Camera path from the device's socket: ZVSP simulators streaming over
# loopback through the real bus and the ZVSP module into the cameras' frame
# lists, a consumer waiting on each list; latency from the device's send to
# the frame's take, drops, a PTZ round trip under that load.
# Run: build/bench/bench_camera [seconds] [cameras] [fps]
npc_add_bench(bench_camera SOURCES camera/camera_bench.cpp
              DEPS npc_camera npc_bus npc_runtime npc_test_support)
