# bramblewick-sync: compares (and later repairs) the mirrors of a relay against its primary. It
# links the module's code (settings, upstream, sync) statically and reads the same settings
# file. Included by the top-level CMakeLists.txt.
find_package(CLI11 CONFIG REQUIRED)
add_executable(bramblewick-sync ${CMAKE_SOURCE_DIR}/src/synctool/main.cc)
target_link_libraries(bramblewick-sync PRIVATE bramblewick_core CLI11::CLI11)
set_target_properties(bramblewick-sync PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
