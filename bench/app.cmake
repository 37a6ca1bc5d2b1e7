# The live view's 16 panes under Xvfb from the ZVSP device simulator (a plain
# program that prints its numbers; it needs the tests' helpers).
if(TARGET npc_media_test_util AND TARGET vigil_app)
  npc_add_bench(live_view_bench SOURCES app/bench_live_view.cpp
                DEPS vigil_app npc_bus npc_media_test_util)
endif()

# The record and snapshot windows over 10,000 recordings and 5,000 JPEGs,
# against find and ImageMagick's identify.
if(TARGET npc_media_test_util AND TARGET vigil_app)
  npc_add_bench(local_media_bench SOURCES app/bench_local_media.cpp
                DEPS vigil_app npc_media_test_util)
endif()
