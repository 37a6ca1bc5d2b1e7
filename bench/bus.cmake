# Protocol bus: order round trip idle and under 16 streams, worker CPU,
# frames carried. Run: build/bench/bench_bus [seconds per phase]
npc_add_bench(bench_bus SOURCES bus/bench_bus.cpp DEPS npc_bus)
target_compile_definitions(bench_bus PRIVATE NPC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Device sessions in the NAT test network: time to a usable session per
# path and sessions set up per second. Run: build/bench/bench_session [rounds] [devices]
npc_add_bench(bench_session SOURCES bus/bench_session.cpp
              DEPS npc_bus npc_test_support npc_test_scripted_module)
# Logic links over device sessions (punched path, UDP relay, TCP relay)
# against plain TCP through the same delay and loss, in the NAT test
# network. Run: build/bench/bench_devlink [seconds] [delay ms] [loss %]
npc_add_bench(bench_devlink SOURCES bus/bench_devlink.cpp ${CMAKE_SOURCE_DIR}/tests/net/RudpTestEnd.cpp
              DEPS npc_bus npc_test_support npc_test_scripted_module)
# UDP media reassembly alone: frames per second and CPU per frame, in order,
# shuffled and over 16 links, against a plain copy.
# Run: build/bench/bench_udp_media [frames] [rounds]
npc_add_bench(bench_udp_media SOURCES bus/bench_udp_media.cpp DEPS npc_bus)
