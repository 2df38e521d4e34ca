# Writes the build's version text: name, commit, build date, build time in seconds.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
# The date is the commit's, so the text changes only with the tree.
execute_process(COMMAND git -C ${SRC} log -1 --format=%ct
  OUTPUT_VARIABLE secs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc2)
if(NOT rc2 EQUAL 0 OR NOT secs MATCHES "^[0-9]+$")
  set(secs 0)
endif()
execute_process(COMMAND date -u -d @${secs} "+%Y-%m-%d %H:%M:%S"
  OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE)
set(text "#pragma once\n#define OSTRID_VERSION_TEXT \"ostrid:${commit}:${when}:${secs}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
