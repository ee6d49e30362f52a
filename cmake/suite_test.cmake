# add_suite_test registers a test of the suite with the suite's properties
# (${SYNC_DEMOS_TEST_PROPERTIES}: the run's namespace of named objects and
# its scratch directory, test_run.cmake) beside the test's own. Every test of
# the suite but the run's own fixtures is registered through it, so that none
# can meet the user's named objects.
#
#   add_suite_test(NAME name COMMAND command... [PROPERTIES property value...])
#     a command, as add_test runs it;
#   add_suite_test(CASES_OF target [FILTER pattern] [PREFIX prefix]
#                  [PROPERTIES property value...])
#     each GoogleTest case of the test binary `target` (those the
#     --gtest_filter `pattern` selects), named Suite.Case after `prefix`;
#     a binary may be given again with another filter.
#
# PROPERTIES may not set what the suite's properties set: a test's own
# ENVIRONMENT, ENVIRONMENT_MODIFICATION or FIXTURES_REQUIRED would replace
# them.
function(add_suite_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;CASES_OF;FILTER;PREFIX" "COMMAND;PROPERTIES")
  # The test's own properties, read from the arguments themselves, so that a
  # value that is a list (RESOURCE_LOCK "a;b") or empty stays one value:
  # key_N and value_N for N below `count`.
  set(count 0)
  math(EXPR last "${ARGC} - 1")
  set(next -1)
  foreach(i RANGE ${last})
    if(next EQUAL -1)
      if(ARGV${i} STREQUAL "PROPERTIES")
        math(EXPR next "${i} + 1")
      endif()
    elseif(i EQUAL next)
      if(ARGV${i} MATCHES "^(ENVIRONMENT|ENVIRONMENT_MODIFICATION|FIXTURES_REQUIRED)$")
        message(FATAL_ERROR "add_suite_test(${arg_NAME}${arg_CASES_OF}): ${ARGV${i}} would "
                            "replace the suite's; pass it on the command line (cmake -E env)")
      endif()
      math(EXPR value "${i} + 1")
      if(value GREATER last)
        message(FATAL_ERROR "add_suite_test(${arg_NAME}${arg_CASES_OF}): ${ARGV${i}} has no value")
      endif()
      set(key_${count} "${ARGV${i}}")
      set(value_${count} "${ARGV${value}}")
      math(EXPR count "${count} + 1")
      math(EXPR next "${i} + 2")
    endif()
  endforeach()
  if(count GREATER 0)
    math(EXPR lastProperty "${count} - 1")
  endif()

  if(arg_CASES_OF)
    set(options)
    if(arg_FILTER)
      list(APPEND options TEST_FILTER ${arg_FILTER})
    endif()
    if(arg_PREFIX)
      list(APPEND options TEST_PREFIX ${arg_PREFIX})
    endif()
    set(properties ${SYNC_DEMOS_TEST_PROPERTIES})
    if(count GREATER 0)
      foreach(n RANGE ${lastProperty})
        list(APPEND properties ${key_${n}} "${value_${n}}")
      endforeach()
    endif()
    if(properties)
      list(PREPEND properties PROPERTIES)
    endif()
    gtest_discover_tests(${arg_CASES_OF} DISCOVERY_TIMEOUT 30 ${options} ${properties})
  elseif(arg_NAME AND arg_COMMAND)
    add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
    if(SYNC_DEMOS_TEST_PROPERTIES)
      set_tests_properties(${arg_NAME} PROPERTIES ${SYNC_DEMOS_TEST_PROPERTIES})
    endif()
    if(count GREATER 0)
      foreach(n RANGE ${lastProperty})
        set_property(TEST ${arg_NAME} PROPERTY ${key_${n}} ${value_${n}})
      endforeach()
    endif()
  else()
    message(FATAL_ERROR "add_suite_test: give NAME and COMMAND, or CASES_OF")
  endif()
endfunction()
