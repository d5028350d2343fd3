# bramblewick-host: the HTTP/1.1 server that loads an extension module. It knows the module only
# through src/extension/host_interface.h and links none of its code. Included by the top-level
# CMakeLists.txt when src/host/*.cc exist (HOST_SOURCES).
find_package(Boost 1.74 REQUIRED COMPONENTS context)
find_package(CLI11 CONFIG QUIET)

# Everything but main.cc, compiled once: the program links it, and so do the host_* fuzz targets.
set(HOST_CORE_SOURCES ${HOST_SOURCES})
list(FILTER HOST_CORE_SOURCES EXCLUDE REGEX "/main\\.cc$")
# The one piece of the module's code the host shares: failure causes as the module words them.
list(APPEND HOST_CORE_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/error.cc)
add_library(bramblewick_host_core STATIC ${HOST_CORE_SOURCES})
target_include_directories(bramblewick_host_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bramblewick_host_core PUBLIC Boost::headers Boost::context pugixml::pugixml OpenSSL::SSL
  Threads::Threads ${CMAKE_DL_LIBS})
# These change the types the host's headers declare, so every user must see them.
target_compile_definitions(bramblewick_host_core PUBLIC
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW)

add_executable(bramblewick-host ${CMAKE_SOURCE_DIR}/src/host/main.cc)
target_link_libraries(bramblewick-host PRIVATE bramblewick_host_core)
if(TARGET CLI11::CLI11)
  target_link_libraries(bramblewick-host PRIVATE CLI11::CLI11)
endif()
target_compile_definitions(bramblewick-host PRIVATE
  BRAMBLEWICK_HOST_VERSION="${PROJECT_VERSION}")
set_target_properties(bramblewick-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(BRAMBLEWICK_TESTS)
  # Small extension modules for the host's tests, each built to
  # ${CMAKE_BINARY_DIR}/host_test_modules/<name>.so, where the tests look for them.
  file(GLOB HOST_TEST_MODULE_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/host/modules/*.cc)
  set(HOST_TEST_MODULES "")
  foreach(source ${HOST_TEST_MODULE_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    add_library(${name} MODULE ${source})
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host_test_modules)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE Threads::Threads)
    list(APPEND HOST_TEST_MODULES ${name})
  endforeach()
  set_property(GLOBAL PROPERTY BRAMBLEWICK_HOST_TEST_MODULES ${HOST_TEST_MODULES})

  # host_tests is defined later, in tests/, and needs the host and the test modules built.
  function(bramblewick_host_test_dependencies)
    get_property(modules GLOBAL PROPERTY BRAMBLEWICK_HOST_TEST_MODULES)
    if(TARGET host_tests)
      add_dependencies(host_tests bramblewick-host ${modules})
    endif()
  endfunction()
  cmake_language(DEFER CALL bramblewick_host_test_dependencies)
endif()
