# korvane_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One static library per module folder: every .cpp under src/ except those in a
# tests/ folder. Every tests/ folder under src/ becomes one GoogleTest executable
# named <name>_<area>_tests (area = the folder holding tests/, "/" as "_"), run by CTest.
# Tests run with their own HOME; see tests/support for the fixtures.
function(korvane_module name)
  cmake_parse_arguments(KM "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(root ${CMAKE_CURRENT_SOURCE_DIR}/src)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${root}/*.cpp)
  set(lib_sources)
  set(test_dirs)
  foreach(f IN LISTS all_sources)
    if(f MATCHES "/tests/")
      string(REGEX REPLACE "/tests/.*$" "/tests" tdir "${f}")
      list(APPEND test_dirs ${tdir})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${KM_DEPS})
  foreach(tdir IN LISTS test_dirs)
    file(RELATIVE_PATH rel ${root} ${tdir})
    string(REGEX REPLACE "/?tests$" "" area "${rel}")
    string(REPLACE "/" "_" area "${area}")
    if(area STREQUAL "")
      set(tname ${name}_tests)
    else()
      set(tname ${name}_${area}_tests)
    endif()
    file(GLOB tsources CONFIGURE_DEPENDS ${tdir}/*.cpp)
    add_executable(${tname} ${tsources})
    target_link_libraries(${tname} PRIVATE ${name} ${KM_TEST_DEPS} korvane_test_support
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${tname} PRIVATE
      KORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      KORVANE_TEST_DIR="${tdir}"
      KORVANE_SYSTEM_PYTHON="${KORVANE_SYSTEM_PYTHON}")
    gtest_discover_tests(${tname} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
