# The command channel with the commands it runs and their worker pool: the
# core, JSON and threads, no window toolkit and no page. The window builds on
# it; a build without the window takes it alone for the channel's fuzz target.
add_library(velmoran_channel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cpp)
target_include_directories(velmoran_channel PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(velmoran_channel PUBLIC VELMORAN_VERSION="${PROJECT_VERSION}")
target_link_libraries(velmoran_channel
  PUBLIC tavrin_core Threads::Threads
  PRIVATE nlohmann_json::nlohmann_json)
velmoran_target_defaults(velmoran_channel)
