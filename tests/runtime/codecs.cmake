# Tests of the runtime codecs and ciphers.
add_library(npc_test_codec_tools STATIC CodecToolRun.cpp)
target_link_libraries(npc_test_codec_tools PUBLIC npc_test_support)
target_compile_options(npc_test_codec_tools PRIVATE ${NPC_WARNING_FLAGS})

npc_add_test(test_runtime_digest_cipher LABEL runtime SOURCES test_digest_cipher.cpp
             DEPS npc_runtime npc_test_codec_tools GTest::gtest_main)
