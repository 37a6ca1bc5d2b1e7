# Tests of the runtime codecs and ciphers.
add_library(npc_test_codec_tools STATIC CodecToolRun.cpp)
target_link_libraries(npc_test_codec_tools PUBLIC npc_test_support)
target_compile_options(npc_test_codec_tools PRIVATE ${NPC_WARNING_FLAGS})

npc_add_test(DigestCipher_test LABEL runtime SOURCES DigestCipher_test.cpp
             DEPS npc_runtime npc_test_codec_tools)
npc_add_test(NPC_SMP_COM_Packet_test LABEL runtime SOURCES NPC_SMP_COM_Packet_test.cpp
             DEPS npc_runtime npc_test_codec_tools)
npc_add_test(test_runtime_complex_record LABEL runtime SOURCES test_complex_record.cpp
             DEPS npc_runtime npc_test_codec_tools)
npc_add_test(test_runtime_json LABEL runtime SOURCES test_json.cpp
             DEPS npc_runtime npc_test_codec_tools)
npc_add_test(NPC_ByteOrder_test LABEL runtime SOURCES NPC_ByteOrder_test.cpp DEPS npc_runtime)
