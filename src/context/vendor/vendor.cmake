# Copies and builds the pages' vendor files out of node_modules (installed by `npm ci`).
#   cmake -DSRC=<repo> -DOUT=<vendor dir> -DLICENSES=<licence dir> -P vendor.cmake
set(NM ${SRC}/node_modules)
# The same judgement as scripts/setup's, which installs the tree again when it fails.
include(${CMAKE_CURRENT_LIST_DIR}/node_modules.cmake)
node_modules_problem(${SRC} problem)
if(problem)
  message(FATAL_ERROR "node_modules is missing or incomplete (${problem}): run scripts/setup, "
                      "which installs it again with npm ci")
endif()
file(MAKE_DIRECTORY ${OUT}/fonts ${LICENSES})

file(COPY_FILE ${NM}/marked/marked.min.js ${OUT}/marked.min.js)
file(COPY_FILE ${NM}/dompurify/dist/purify.min.js ${OUT}/purify.min.js)
file(COPY_FILE ${NM}/highlight.js/styles/github-dark.css ${OUT}/highlight-github-dark.css)
file(COPY_FILE ${SRC}/src/context/vendor/fonts.css ${OUT}/fonts.css)
foreach(w 400 500 600 700)
  file(COPY_FILE ${NM}/@fontsource/inter/files/inter-latin-${w}-normal.woff2
       ${OUT}/fonts/inter-latin-${w}-normal.woff2)
endforeach()
foreach(w 400 500)
  file(COPY_FILE ${NM}/@fontsource/jetbrains-mono/files/jetbrains-mono-latin-${w}-normal.woff2
       ${OUT}/fonts/jetbrains-mono-latin-${w}-normal.woff2)
endforeach()

execute_process(
  COMMAND ${NM}/.bin/esbuild ${SRC}/src/context/vendor/highlight-entry.js --bundle --minify
          --format=iife --target=es2020 --legal-comments=inline --log-level=warning
          "--banner:js=/*! highlight.js 11.11.1 (core, javascript, python, java, cpp, go, rust, typescript) | BSD-3-Clause */"
          --outfile=${OUT}/highlight.js
  WORKING_DIRECTORY ${SRC}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "esbuild failed to build highlight.js")
endif()

file(COPY_FILE ${NM}/marked/LICENSE.md ${LICENSES}/marked.LICENSE.md)
file(COPY_FILE ${NM}/dompurify/LICENSE ${LICENSES}/dompurify.LICENSE)
file(COPY_FILE ${NM}/highlight.js/LICENSE ${LICENSES}/highlight.js.LICENSE)
file(COPY_FILE ${NM}/@fontsource/inter/LICENSE ${LICENSES}/inter.LICENSE)
file(COPY_FILE ${NM}/@fontsource/jetbrains-mono/LICENSE ${LICENSES}/jetbrains-mono.LICENSE)
