# Media pipeline against ffmpeg (a plain program that prints its numbers);
# it makes its stream with the test helpers, so it needs the tests built.
if(TARGET npc_media_test_util)
  npc_add_bench(media_pipeline_bench SOURCES media/MediaPipelineBench.cpp
                DEPS npc_media npc_msgmodel npc_media_test_util)
endif()
