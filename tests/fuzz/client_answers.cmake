# Fuzz target for the readers of the login answer, of device-list bodies and
# of the statistics acknowledgement (built with -DNPC_FUZZ=ON and clang). The
# readers' sources are compiled into the target; they need only the runtime.
if(NPC_FUZZ)
  add_executable(fuzz_client_answers
    fuzz_client_answers.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_AnswerReaders.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_MnServer.cpp)
  target_include_directories(fuzz_client_answers PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_client_answers PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_client_answers PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_client_answers PRIVATE npc_fuzz_runtime)
endif()
