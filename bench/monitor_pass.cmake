# The monitor bench plays a media player on a private session bus when the test player is
# built, and a deck on a pseudo-terminal of its own.
target_link_libraries(bench_monitor_pass PRIVATE util)
target_include_directories(bench_monitor_pass PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
if(TARGET mpris_test_player)
  add_dependencies(bench_monitor_pass mpris_test_player)
  target_compile_definitions(bench_monitor_pass PRIVATE
    MPRIS_PLAYER="$<TARGET_FILE:mpris_test_player>")
endif()
