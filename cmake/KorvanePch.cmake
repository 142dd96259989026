# Precompiled headers for the heaviest outside headers: Qt's widgets, QCoro, Asio, the JSON
# library and GoogleTest take most of a source file's compile time before its own code
# starts. Each target named here precompiles the sets it uses once (or shares another's)
# and compiles every one of its sources on top (`-include`, so ccache sees them: see the
# launcher's sloppiness). Only outside headers go in, never the tree's own, so an include
# missing from a source file across the tree's layers still fails to compile; a set goes
# only where a target has enough sources to pay for the header's compile.

set(korvane_pch_std <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <utility> <vector>)
set(korvane_pch_json <nlohmann/json.hpp>)
set(korvane_pch_fmt <fmt/format.h>)
set(korvane_pch_asio <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/use_awaitable.hpp>)
set(korvane_pch_qt <QString> <QObject> <QPointer> <QTimer> <QWidget> <QLabel> <QVBoxLayout>
    <QHBoxLayout> <QLineEdit> <QPushButton> <QPainter> <QApplication> <QMouseEvent>
    <qcoro/qcorotask.h>)
set(korvane_pch_test <gtest/gtest.h>)
set(korvane_pch_qttest <QTest>)

# korvane_precompile(<target>... SETS <set>... [SHARED]): precompiles the named sets
# (std, json, fmt, asio, qt, test, qttest) for each target; with SHARED the targets use the
# first one's header (each is 100-250 MB). GCC takes a header only where every macro
# defined on the command line is defined as when it was made, so SHARED suits targets with
# the same definitions only; one that differs would compile the header's text instead,
# slowly, and -Winvalid-pch makes that an error. Does nothing with KORVANE_PCH off.
function(korvane_precompile)
  cmake_parse_arguments(KP "SHARED" "" "SETS" ${ARGN})
  if(NOT korvane_use_pch)
    return()
  endif()
  set(headers)
  foreach(s IN LISTS KP_SETS)
    if(NOT DEFINED korvane_pch_${s})
      message(FATAL_ERROR "korvane_precompile: no header set '${s}'")
    endif()
    list(APPEND headers ${korvane_pch_${s}})
  endforeach()
  set(owner)
  foreach(t IN LISTS KP_UNPARSED_ARGUMENTS)
    if(TARGET ${t})
      if(KP_SHARED AND owner)
        target_precompile_headers(${t} REUSE_FROM ${owner})
      else()
        target_precompile_headers(${t} PRIVATE ${headers})
        set(owner ${t})
      endif()
      # A header GCC cannot take fails the build instead of slowing it down unseen.
      target_compile_options(${t} PRIVATE -Winvalid-pch)
      # GCC 12 stops treating the standard library's string code as a system header's
      # once it comes from a precompiled header, and its known false reports on a
      # temporary string joined to a literal (std::string(a) + "b": "out of the bounds",
      # "overflows the destination", "reading ... from a region") then fail the build.
      # The sanitizer builds check these accesses where they run.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${t} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                            -Wno-stringop-overread)
      endif()
    endif()
  endforeach()
endfunction()
