# Generates the bridge from the call table at configure time (again whenever the table
# or the generator changes): the C header, KorvaneImpl and the stand-in's trampolines.
set(KORVANE_BRIDGE_TABLE ${CMAKE_SOURCE_DIR}/ui/generated_bridge/calls.txt)
set(KORVANE_BRIDGE_GENERATOR ${CMAKE_SOURCE_DIR}/ui/generated_bridge/gen_bridge.py)
set(KORVANE_BRIDGE_OUT ${CMAKE_BINARY_DIR}/generated_bridge)
include_guard(GLOBAL)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KORVANE_BRIDGE_TABLE} ${KORVANE_BRIDGE_GENERATOR})
execute_process(
  COMMAND /usr/bin/python3 ${KORVANE_BRIDGE_GENERATOR} ${KORVANE_BRIDGE_TABLE} ${KORVANE_BRIDGE_OUT}
  RESULT_VARIABLE korvane_bridge_rc)
if(NOT korvane_bridge_rc EQUAL 0)
  message(FATAL_ERROR "bridge generation failed (${korvane_bridge_rc})")
endif()
add_library(korvane_bridge_abi INTERFACE)
target_include_directories(korvane_bridge_abi INTERFACE ${KORVANE_BRIDGE_OUT})

# The bridge's value types and wire converters need neither Qt nor the rest of the UI, so
# the fuzz targets build them without it. The include root holds the folder's headers.
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
add_library(korvane_ui_bridge_wire STATIC ${CMAKE_SOURCE_DIR}/ui/generated_bridge/bridge_types.cpp
            ${CMAKE_SOURCE_DIR}/ui/generated_bridge/wire_messages.cpp)
korvane_stage_headers(korvane_ui_bridge_wire DIR ${CMAKE_SOURCE_DIR}/ui/generated_bridge PREFIX generated_bridge)
target_link_libraries(korvane_ui_bridge_wire PUBLIC korvane_bridge_abi fmt::fmt nlohmann_json::nlohmann_json)
