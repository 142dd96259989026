# korvane_stage_headers(<target> DIR <folder> [PREFIX <prefix>] [EXCLUDE <subfolders>...]
#                       [FOLDERS <subfolders>...])
#
# Gives <target> an include root of its own that holds only its headers: every header
# under DIR (outside tests/ folders and the EXCLUDEd sub-folders, which belong to other
# modules; only those under FOLDERS when given, for a library made of some of DIR's
# folders) is linked into ${CMAKE_BINARY_DIR}/include/<target>/ as <prefix>/<path in DIR>.
# A target sees a module's headers only by linking it, so an include across a layer that
# the target does not link fails to compile.
# True in <out> when the relative path <rel> lies in one of <exclude> or, with <folders>
# given, in none of them.
function(korvane_outside_folders out rel exclude folders)
  set(outside FALSE)
  foreach(x IN LISTS exclude)
    if(rel MATCHES "^${x}/")
      set(outside TRUE)
    endif()
  endforeach()
  if(folders)
    set(inside FALSE)
    foreach(x IN LISTS folders)
      if(rel MATCHES "^${x}/")
        set(inside TRUE)
      endif()
    endforeach()
    if(NOT inside)
      set(outside TRUE)
    endif()
  endif()
  set(${out} ${outside} PARENT_SCOPE)
endfunction()

function(korvane_stage_headers target)
  cmake_parse_arguments(KS "" "DIR;PREFIX" "EXCLUDE;FOLDERS" ${ARGN})
  set(stage ${CMAKE_BINARY_DIR}/include/${target})
  set(dest ${stage})
  if(KS_PREFIX)
    set(dest ${stage}/${KS_PREFIX})
  endif()
  # Start empty at every configure, so a removed header is gone here too.
  file(REMOVE_RECURSE ${stage})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${KS_DIR}/*.hpp ${KS_DIR}/*.h)
  foreach(h IN LISTS headers)
    file(RELATIVE_PATH rel ${KS_DIR} ${h})
    if(rel MATCHES "(^|/)tests/")
      continue()
    endif()
    korvane_outside_folders(excluded "${rel}" "${KS_EXCLUDE}" "${KS_FOLDERS}")
    if(excluded)
      continue()
    endif()
    get_filename_component(dir ${dest}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${h} ${dest}/${rel} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${stage})
  # __FILE__ of a staged header names the header's place in the tree, not the stage.
  file(RELATIVE_PATH src_rel ${CMAKE_SOURCE_DIR} ${KS_DIR})
  file(RELATIVE_PATH dest_rel ${CMAKE_BINARY_DIR} ${dest})
  target_compile_options(${target} PUBLIC "-fmacro-prefix-map=${dest}/=${src_rel}/"
                         "-fmacro-prefix-map=${dest_rel}/=${src_rel}/")
endfunction()

# korvane_module(<name> [DIR <folder>] [PREFIX <prefix>] [EXCLUDE <subfolders>...]
#                [FOLDERS <subfolders>...] [DEPS <targets>...] [TEST_DEPS <targets>...]
#                [TEST_PREFIX <prefix>])
#
# One static library per module folder DIR (default: the current folder's src/): every
# .cpp under it except those in a tests/ folder or an EXCLUDEd sub-folder (only those
# under FOLDERS when given). Its headers are included as <PREFIX/path> (see
# korvane_stage_headers). Every tests/ folder becomes one GoogleTest executable named
# <TEST_PREFIX>_<area>_tests (TEST_PREFIX defaults to <name>; area = the folder holding
# tests/, "/" as "_"), run by CTest. Tests run with their own HOME; see tests/support.
function(korvane_module name)
  cmake_parse_arguments(KM "" "DIR;PREFIX;TEST_PREFIX" "EXCLUDE;FOLDERS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT KM_TEST_PREFIX)
    set(KM_TEST_PREFIX ${name})
  endif()
  if(NOT KM_DIR)
    set(KM_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  get_filename_component(root ${KM_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${root}/*.cpp)
  set(lib_sources)
  set(test_dirs)
  foreach(f IN LISTS all_sources)
    file(RELATIVE_PATH rel ${root} ${f})
    korvane_outside_folders(excluded "${rel}" "${KM_EXCLUDE}" "${KM_FOLDERS}")
    if(excluded)
      continue()
    endif()
    if(f MATCHES "/tests/")
      string(REGEX REPLACE "/tests/.*$" "/tests" tdir "${f}")
      list(APPEND test_dirs ${tdir})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  add_library(${name} STATIC ${lib_sources})
  korvane_stage_headers(${name} DIR ${root} PREFIX "${KM_PREFIX}" EXCLUDE ${KM_EXCLUDE}
                        FOLDERS ${KM_FOLDERS})
  target_link_libraries(${name} PUBLIC ${KM_DEPS})
  foreach(tdir IN LISTS test_dirs)
    file(RELATIVE_PATH rel ${root} ${tdir})
    string(REGEX REPLACE "/?tests$" "" area "${rel}")
    string(REPLACE "/" "_" area "${area}")
    if(area STREQUAL "")
      set(tname ${KM_TEST_PREFIX}_tests)
    else()
      set(tname ${KM_TEST_PREFIX}_${area}_tests)
    endif()
    file(GLOB tsources CONFIGURE_DEPENDS ${tdir}/*.cpp)
    add_executable(${tname} ${tsources})
    list(LENGTH tsources tcount)
    if(tcount GREATER_EQUAL 3)
      korvane_precompile(${tname} SETS std test)
    endif()
    target_link_libraries(${tname} PRIVATE ${name} ${KM_TEST_DEPS} korvane_test_support
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${tname} PRIVATE
      KORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      KORVANE_TEST_DIR="${tdir}"
      KORVANE_SYSTEM_PYTHON="${KORVANE_SYSTEM_PYTHON}")
    # Labelled with the program, so `ctest -L <program>` selects it and CTest sums its time.
    gtest_discover_tests(${tname} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${tname})
  endforeach()
endfunction()

# GCC 12 reports Asio's coroutine-frame allocator as a mismatched new/delete for some
# frames, a false positive of its coroutine lowering. Every target whose code awaits
# Asio operations links this (the ipc module does so publicly, for its users).
add_library(korvane_gcc12_coroutine_workaround INTERFACE)
target_compile_options(korvane_gcc12_coroutine_workaround INTERFACE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
