# Writes a page with @APP_VERSION@ replaced by the program's version.
#   cmake -DIN=<page> -DOUT=<file> -DVERSION=<x.y.z> -P page_version.cmake
file(READ ${IN} _text)
string(REPLACE "@APP_VERSION@" "${VERSION}" _text "${_text}")
file(WRITE ${OUT}.tmp "${_text}")
file(RENAME ${OUT}.tmp ${OUT})
