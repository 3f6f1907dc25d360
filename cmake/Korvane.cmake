# Helpers shared by every folder's CMakeLists.

# Our own code builds without warnings.
function(korvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Sources of one folder for this platform. Files ending in Windows.cpp are the
# Win32 backends; files ending in Posix.cpp or Linux.cpp are their counterparts.
function(korvane_folder_sources out dir)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "(Posix|Linux)\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "Windows\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# One test executable per test_*.cpp file in the calling folder, registered
# with ctest. GUI tests run on the offscreen platform.
function(korvane_add_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${area}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE korvane_test_support ${ARG_LIBS})
    korvane_warnings(${target})
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};KORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}"
      TIMEOUT 300)
  endforeach()
endfunction()

# One benchmark executable per bench_*.cpp file in the calling folder.
function(korvane_add_benchmarks)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench_*.cpp")
  foreach(src IN LISTS benches)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE benchmark::benchmark ${ARG_LIBS})
    korvane_warnings(${name})
  endforeach()
endfunction()

# A static library made of one folder's sources. Its include root is src/
# alone, so code includes "device/uBlockSerial.h" and cannot reach sim/ or
# tests/; the folders outside src/ that may (sim/, tests/, bench/, tools/)
# add the project root themselves.
function(korvane_add_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  korvane_folder_sources(srcs ${dir})
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  if(NOT srcs)
    # A folder whose code is still to come: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  korvane_folder_sources(srcs ${dir})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  korvane_warnings(${name})
endfunction()

# A build step that refuses includes pointing up the layout, or out of src/
# into the simulators and tests (see CheckLayout.cmake).
function(korvane_layout_check)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/layout-check.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayout.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/CheckLayout.cmake
    COMMENT "Checking that src/ includes nothing above its place in the layout, nor sim/ or tests/")
  add_custom_target(korvane_layout_check ALL DEPENDS ${stamp})
endfunction()
