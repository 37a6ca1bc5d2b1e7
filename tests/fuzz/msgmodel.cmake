# Fuzz target for the message-model decoders (built with -DNPC_FUZZ=ON and
# clang); their sources are compiled into the target, instrumented.
if(NPC_FUZZ)
  add_executable(fuzz_msgmodel
    fuzz_msgmodel.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp)
  target_include_directories(fuzz_msgmodel PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_msgmodel PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_msgmodel PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_msgmodel PRIVATE npc_fuzz_runtime)
endif()
