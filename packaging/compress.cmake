# Writes OUTPUT, the gzip -9n compression (no name or time stamp, as Debian
# wants) of INPUT; with SCDOC set, INPUT is a scdoc source and the manual page
# built from it is also left beside OUTPUT, uncompressed.
if(SCDOC)
  string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${page} RESULT_VARIABLE status)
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
