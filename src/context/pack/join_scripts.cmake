# Joins a page's script files, in the order given, into the one served script.
#   cmake -DOUT=<file> -DPARTS=<a.js|b.js|...> -P join_scripts.cmake
string(REPLACE "|" ";" PARTS "${PARTS}")
set(_text "")
foreach(_part IN LISTS PARTS)
  file(READ ${_part} _body)
  # Each file ends its last line, so no statement runs into the next file's first.
  if(NOT _body MATCHES "\n$")
    string(APPEND _body "\n")
  endif()
  string(APPEND _text "${_body}")
endforeach()
file(WRITE ${OUT}.tmp "${_text}")
file(RENAME ${OUT}.tmp ${OUT})
