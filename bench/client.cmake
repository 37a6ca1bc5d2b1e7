npc_add_bench(bench_client SOURCES client/bench_client.cpp DEPS npc_client)
