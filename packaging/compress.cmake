# Writes OUTPUT, the gzip -9n compression (no name or time stamp, as Debian
# wants) of INPUT; with SCDOC set, INPUT is a scdoc source and the manual page
# built from it is also left beside OUTPUT, uncompressed. VERSION, when set,
# replaces @VERSION@ in the source (the page's footer).
cmake_policy(VERSION 3.25)  # "@VERSION@" below is text, not a variable reference
if(SCDOC)
  string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
  file(READ ${INPUT} source)
  if(DEFINED VERSION)
    string(REPLACE "@VERSION@" "${VERSION}" source "${source}")
  endif()
  file(WRITE ${page}.scd "${source}")
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${page}.scd OUTPUT_FILE ${page}
                  RESULT_VARIABLE status)
  file(REMOVE ${page}.scd)
  if(NOT status EQUAL 0)
    file(REMOVE ${page})
    message(FATAL_ERROR "scdoc failed on ${INPUT}")
  endif()
  set(INPUT ${page})
endif()
execute_process(COMMAND ${GZIP} -9n -c ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${INPUT}")
endif()
