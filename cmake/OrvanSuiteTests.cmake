# Run by ctest before it runs anything (a test include file written by
# orvan_add_suite_tests): lists the tests of one GoogleTest executable and adds one
# ctest test per suite, "<Suite>.*", which runs the suite's tests in one process.
# Variables: EXE, WORKDIR, SOURCE_DIR, OUT.
if(NOT EXISTS "${EXE}")
  add_test("${EXE}_NOT_BUILT" "${EXE}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${OUT}" OR "${EXE}" IS_NEWER_THAN "${OUT}")
  execute_process(COMMAND env "ORVAN_SOURCE_DIR=${SOURCE_DIR}" "${EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${EXE} failed (${rc}):\n${listing}")
  endif()
  set(script "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # A suite's line is its name and a dot at the start of the line (a typed suite adds
    # a "# TypeParam" comment); test names are indented; anything else is other output.
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND script "add_test([=[${suite}.*]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
             "set_tests_properties([=[${suite}.*]=] PROPERTIES WORKING_DIRECTORY [=[${WORKDIR}]=] "
             "ENVIRONMENT [=[ORVAN_SOURCE_DIR=${SOURCE_DIR}]=])\n")
    endif()
  endforeach()
  file(WRITE "${OUT}" "${script}")
endif()
include("${OUT}")
