# Fuzz target for the recorder's H.264 syntax readers; the reader is
# compiled into the target, so it carries its instrumentation.
add_executable(fuzz_h264_syntax fuzz_h264_syntax.cpp ${CMAKE_SOURCE_DIR}/media/H264Syntax.cpp)
target_include_directories(fuzz_h264_syntax PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(fuzz_h264_syntax PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_h264_syntax PRIVATE -fsanitize=fuzzer)
