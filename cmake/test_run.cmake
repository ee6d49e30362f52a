# Each run of the suite has a namespace of named objects of its own, under the
# build tree, so that copies of the programs a user has running, or the tests
# of another checkout, share no object with the tests. A fixture makes it
# afresh before the first test and removes it after the last, also when tests
# fail; the tests' scratch files (TMPDIR) live beside it and go with it.
#
# A test that skips, or skips some of its cases, records why in the run's
# record (SYNC_DEMOS_SKIP_RECORD); once every test has run, ctest prints the
# reasons after its list of the tests that did not run.
#
# Every test of the suite takes ${SYNC_DEMOS_TEST_PROPERTIES} among its
# properties: add_suite_test (suite_test.cmake) registers it so. The Windows
# programs' checks have a private Wine prefix instead.
if(WIN32)
  set(SYNC_DEMOS_TEST_PROPERTIES "")
  return()
endif()
set(run_dir ${CMAKE_BINARY_DIR}/test-run)
set(SYNC_DEMOS_SKIP_RECORD ${run_dir}/skipped)
# A test that cannot run at all here: COMMAND ${SYNC_DEMOS_SKIP_COMMAND} NAME REASON.
set(SYNC_DEMOS_SKIP_COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/test_run.sh skip ${run_dir})
set(SYNC_DEMOS_TEST_PROPERTIES
    FIXTURES_REQUIRED test_run
    ENVIRONMENT SYNC_DEMOS_NAMESPACE=${run_dir}/namespace
    ENVIRONMENT_MODIFICATION TMPDIR=set:${run_dir}/tmp)
add_test(NAME test_run_setup COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/test_run.sh create ${run_dir})
add_test(NAME test_run_cleanup COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/test_run.sh remove ${run_dir})
set_tests_properties(test_run_setup PROPERTIES FIXTURES_SETUP test_run)
set_tests_properties(test_run_cleanup PROPERTIES FIXTURES_CLEANUP test_run)
# ctest reads CTestCustom.cmake from the top of the build tree.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/CTestCustom.cmake CONTENT
     "set(CTEST_CUSTOM_POST_TEST \"sh \\\"${CMAKE_CURRENT_LIST_DIR}/test_run.sh\\\" report \\\"${run_dir}\\\"\")\n")
