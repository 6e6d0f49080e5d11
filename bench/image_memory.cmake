# bench_image_memory runs the program itself with the deck simulator.
add_dependencies(bench_image_memory tavro)
if(TARGET tavro-deck-sim)
  add_dependencies(bench_image_memory tavro-deck-sim)
endif()
