# vantrelo_module(NAME [DEPS target...])
# One library per folder of src/: every .cpp below the calling folder, the shared include
# root src/, and what it links. Modules may name each other in either direction; the
# linker sees them through vantrelo_core.
set_property(GLOBAL PROPERTY VANTRELO_MODULES "")
set(VANTRELO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

function(vantrelo_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(APPEND srcs ${M_SOURCES})
  if(NOT srcs)
    # A module with headers only so far.
    add_library(vantrelo_${name} INTERFACE)
    target_include_directories(vantrelo_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(vantrelo_${name} INTERFACE nlohmann_json::nlohmann_json Threads::Threads ${M_DEPS})
    set_property(GLOBAL APPEND PROPERTY VANTRELO_MODULES vantrelo_${name})
    return()
  endif()
  add_library(vantrelo_${name} STATIC ${srcs})
  target_include_directories(vantrelo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(vantrelo_${name} PRIVATE ${VANTRELO_WARNINGS})
  target_compile_definitions(vantrelo_${name} PUBLIC
    VANTRELO_DEFAULT_SERVER_URL="${VANTRELO_DEFAULT_SERVER_URL}")
  target_link_libraries(vantrelo_${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY VANTRELO_MODULES vantrelo_${name})
endfunction()
