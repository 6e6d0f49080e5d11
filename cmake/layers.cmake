# The folders of src/, one static library each (tavro_<folder>), lowest first, and the
# folders each one uses. A folder's code includes only its own headers and those of the
# folders on its line; its library links theirs. Every folder comes after the folders it
# uses, so the dependencies point one way. check_includes.cmake reads this same table.
#
# A new folder gets one line here, a CMakeLists.txt that starts with tavro_layer_library(),
# and its sources.
set(TAVRO_LAYERS
  base      # pure helpers: text, the JSON value
  platform  # the OS seams
  core      # state, configuration, the runtime
  http      # the route table, requests and answers, multipart, the subsystem interface
  device    # the deck, its link, faces, images
  pages     # navigation and the pages' routes
  actions   # running a button's action
  audio
  monitors
  discord
  firmware
  shell
  update
  backup    # export, import, the backups' routes
  server    # the control server: HTTP, Socket.IO, templates, the server's own routes
  app       # the composition root: App, the list of subsystems, main()
)
set(TAVRO_USES_base)
set(TAVRO_USES_platform base)
set(TAVRO_USES_core base platform)
set(TAVRO_USES_http base)
set(TAVRO_USES_device base platform core http)
set(TAVRO_USES_pages base platform core http device)
set(TAVRO_USES_actions base platform core http device pages)
set(TAVRO_USES_audio base platform core http device)
set(TAVRO_USES_monitors base platform core http device pages)
set(TAVRO_USES_discord base platform core http device pages actions)
set(TAVRO_USES_firmware base platform core http device)
set(TAVRO_USES_shell base platform core http device)
set(TAVRO_USES_update base platform core http)
set(TAVRO_USES_backup base platform core http device pages)
set(TAVRO_USES_server base platform core http)
set(TAVRO_USES_app
  base platform core http device actions pages audio monitors discord firmware shell update backup
  server)

# tavro_layer_library(): the library of the calling src/<folder>, linked to the libraries of
# the folders it uses. The sources are the folder's to add.
function(tavro_layer_library)
  get_filename_component(_sub ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT _sub IN_LIST TAVRO_LAYERS)
    message(FATAL_ERROR "src/${_sub} has no line in cmake/layers.cmake")
  endif()
  add_library(tavro_${_sub} STATIC)
  target_include_directories(tavro_${_sub} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tavro_${_sub} PUBLIC tavro_thirdparty PRIVATE tavro_warnings)
  foreach(_dep ${TAVRO_USES_${_sub}})
    target_link_libraries(tavro_${_sub} PUBLIC tavro_${_dep})
  endforeach()
  # The include check runs before any of the program's code compiles.
  add_dependencies(tavro_${_sub} tavro_include_check)
endfunction()
