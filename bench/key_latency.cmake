target_include_directories(bench_key_latency PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(bench_key_latency PRIVATE X11)
