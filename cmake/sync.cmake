# bramblewick-sync: compares the mirrors of a relay with its primary. It links the module's code
# (settings, upstream, sync) statically, and the host's module loader to find the settings file
# the host's default module reads. Included by the top-level CMakeLists.txt with the host.
find_package(CLI11 CONFIG REQUIRED)
add_executable(bramblewick-sync ${CMAKE_SOURCE_DIR}/src/synctool/main.cc)
target_link_libraries(bramblewick-sync PRIVATE bramblewick_core bramblewick_host_core CLI11::CLI11)
set_target_properties(bramblewick-sync PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
