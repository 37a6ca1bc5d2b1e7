npc_add_bench(bench_client SOURCES client/bench_client.cpp DEPS npc_client)
npc_add_bench(bench_login SOURCES client/bench_login.cpp DEPS npc_client)
