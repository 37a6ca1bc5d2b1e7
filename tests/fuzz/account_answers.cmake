# Fuzz target for the readers of the node, account and address-query answers
# (built with -DNPC_FUZZ=ON and clang). The readers' one source is compiled
# into the target; they need only the runtime.
if(NPC_FUZZ)
  add_executable(fuzz_account_answers
    fuzz_account_answers.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_AnswerReaders.cpp)
  target_include_directories(fuzz_account_answers PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_account_answers PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_account_answers PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_account_answers PRIVATE npc_fuzz_runtime)
endif()
