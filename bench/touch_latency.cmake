# The touch latency bench plays through the deck simulator when it is built, else through
# a pseudo-terminal of its own.
target_link_libraries(bench_touch_latency PRIVATE util)
if(TARGET tavro-deck-sim)
  add_dependencies(bench_touch_latency tavro-deck-sim)
  target_compile_definitions(bench_touch_latency PRIVATE TAVRO_SIM="$<TARGET_FILE:tavro-deck-sim>")
endif()
