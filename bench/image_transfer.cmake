# bench_image_transfer makes its JPEG with libvips and drives the virtual deck.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VIPS_BENCH REQUIRED IMPORTED_TARGET vips-cpp)
target_link_libraries(bench_image_transfer PRIVATE PkgConfig::VIPS_BENCH)
