# The live view's 16 panes under Xvfb from the ZVSP device simulator (a plain
# program that prints its numbers; it needs the tests' helpers).
if(TARGET npc_media_test_util AND TARGET vigil_app)
  npc_add_bench(live_view_bench SOURCES app/bench_live_view.cpp
                DEPS vigil_app npc_bus npc_media_test_util)
endif()
