# The modules of src/ in layers, lowest first. A module uses only modules of lower layers, and
# names in DEPS each module it includes (tests/layers checks the include lines).
set(VANTRELO_LAYERS
  "util"
  "fsio shell context bridge audio capture"
  "secret"
  "config token"
  "convo autostart glossary migrate"
  "api"
  "stt update ask"
  "app"
  "windows"
  "tray google"
  "ipc"
  "main")

# The index in VANTRELO_LAYERS of the module's layer, -1 when it is in none.
function(vantrelo_layer_of module out)
  set(index 0)
  foreach(layer IN LISTS VANTRELO_LAYERS)
    string(REPLACE " " ";" members "${layer}")
    if(module IN_LIST members)
      set(${out} ${index} PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# vantrelo_module(NAME [DEPS target...] [SOURCES file...])
# One library per folder of src/: every .cpp below the calling folder, the shared include
# root src/, and what it links. A module named in DEPS must sit in a lower layer.
set_property(GLOBAL PROPERTY VANTRELO_MODULES "")
set_property(GLOBAL PROPERTY VANTRELO_MODULE_LAYERS "")

function(vantrelo_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  vantrelo_layer_of(${name} layer)
  if(layer LESS 0)
    message(FATAL_ERROR "module ${name} is in no layer of VANTRELO_LAYERS (cmake/Vantrelo.cmake)")
  endif()
  set(uses "")
  foreach(dep IN LISTS M_DEPS)
    if(dep MATCHES "^vantrelo_(.+)$")
      vantrelo_layer_of(${CMAKE_MATCH_1} dep_layer)
      if(NOT dep_layer LESS layer)
        message(FATAL_ERROR "module ${name} may not use ${CMAKE_MATCH_1}: it is not in a lower layer")
      endif()
      list(APPEND uses ${CMAKE_MATCH_1})
    endif()
  endforeach()
  string(JOIN " " line ${name} ${layer} ${uses})
  set_property(GLOBAL APPEND PROPERTY VANTRELO_MODULE_LAYERS "${line}")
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
  target_compile_definitions(vantrelo_${name} PUBLIC
    VANTRELO_DEFAULT_SERVER_URL="${VANTRELO_DEFAULT_SERVER_URL}")
  target_link_libraries(vantrelo_${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY VANTRELO_MODULES vantrelo_${name})
endfunction()
