# Installs the build into a fresh prefix, checks that both programs, their
# manual pages, the licence and the DuckDB runner are there, and runs the installed natjoin once on the shipped
# example.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P install.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed bin/natjoin bin/natjoin-sql share/man/man1/natjoin.1.gz share/man/man1/natjoin-sql.1.gz
                  share/doc/natjoin/copyright share/doc/natjoin/changelog.gz share/natjoin/duckdb/run.mjs)
  if(NOT EXISTS "${WORK_DIR}/prefix/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
configure_file("${SOURCE_DIR}/examples/eredmeny.txt" "${WORK_DIR}/input.txt" COPYONLY)
execute_process(COMMAND "${WORK_DIR}/prefix/bin/natjoin" "${WORK_DIR}/input.txt" "${WORK_DIR}/output.txt"
                RESULT_VARIABLE status)
file(READ "${WORK_DIR}/output.txt" output)
file(READ "${SOURCE_DIR}/tests/cases/join-two/expected.txt" expected)
if(NOT status EQUAL 0 OR NOT output STREQUAL expected)
  message(FATAL_ERROR "the installed natjoin gave status ${status} and output:\n${output}")
endif()
