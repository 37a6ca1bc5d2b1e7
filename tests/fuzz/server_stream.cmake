# Fuzz target for the server transport's stream framing over a loopback link
# (built with -DNPC_FUZZ=ON and clang). The transport's source is compiled
# into the target; it needs only the runtime.
if(NPC_FUZZ)
  add_executable(fuzz_server_stream
    fuzz_server_stream.cpp
    ${CMAKE_SOURCE_DIR}/npc/net/NPC_SMP_COM_TRANS_PrWork.cpp)
  target_include_directories(fuzz_server_stream PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_server_stream PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_server_stream PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_server_stream PRIVATE npc_fuzz_runtime)
endif()
