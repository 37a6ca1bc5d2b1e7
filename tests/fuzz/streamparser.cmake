# Fuzz target for the stream parsers behind their facade; included by
# CMakeLists.txt of this folder (NPC_FUZZ builds only). The parsers are
# compiled into the target, so they carry its instrumentation.
get_target_property(_npc_sp_sources npc_streamparser SOURCES)
get_target_property(_npc_sp_dir npc_streamparser SOURCE_DIR)
list(TRANSFORM _npc_sp_sources PREPEND "${_npc_sp_dir}/")
add_executable(fuzz_streamparser fuzz_streamparser.cpp ${_npc_sp_sources})
target_compile_options(fuzz_streamparser PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_streamparser PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_streamparser PRIVATE npc_fuzz_runtime)
