# Runs check.cmake over small trees, one file each, and fails unless it
# refuses exactly the include lines it should:
#     cmake -DSCRATCH_DIR=<directory> -P cases.cmake
cmake_minimum_required(VERSION 3.25)
if(SCRATCH_DIR STREQUAL "")
  message(FATAL_ERROR "usage: cmake -DSCRATCH_DIR=<directory> -P cases.cmake")
endif()

# What check.cmake should say of a tree holding one file with one line:
# refused or accepted | the file | its line.
set(cases [=[
refused|critical_section_demo/main.cpp|#include "linux/internal/futex.h"
refused|instance_limit/instance_limit.cpp|#  include  "linux/internal/futex.h"
refused|instance_limit/instance_limit.cpp|#include "../common/linux/internal/futex.h"
refused|common/program_frame.cpp|#include "linux/internal/wide_text.h"
refused|common/framework/sync_objects.cpp|#include "linux/internal/futex.h"
refused|tests/windows/object_probe.cpp|#include "linux/internal/futex.h"
accepted|named_objects/main.cpp|#include "linux/internal/object_view.h"
accepted|bench/contention.cpp|#include "linux/internal/spin.h"
accepted|tests/unit/futex_test.cpp|#include "linux/internal/futex.h"
accepted|tests/support/object_probe.cpp|#include "linux/internal/object_namespace.h"
accepted|common/trace/escape.cpp|#include "linux/internal/json_text.h"
accepted|common/trace/process.cpp|#include "trace/trace.h"
accepted|common/linux/events.cpp|#include "linux/internal/futex.h"
accepted|common/linux/handles.cpp|#include <linux/futex.h>
refused|common/linux/handles.cpp|#include "trace/trace.h"
refused|common/linux/threads.cpp|#include "worker_thread.h"
refused|common/linux/events.cpp|#include "linux/../trace/trace.h"
refused|common/linux/internal/mapping_guard.cpp|#include "error_report.h"
refused|common/linux/internal/futex.h|#include <atomic>
accepted|common/linux/internal/futex.h|#include "linux/internal/internal_only.h"
accepted|common/linux/internal/internal_only.h|#pragma once
]=])

set(tree "${SCRATCH_DIR}/include_lines_case")
# Runs the check over the tree: `result` its exit status, `output` what it said.
macro(check_tree)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}"
                          -P "${CMAKE_CURRENT_LIST_DIR}/check.cmake"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
endmacro()
set(wrong 0)
string(REPLACE "\n" ";" rows "${cases}")
foreach(row IN LISTS rows)
  if(row STREQUAL "")
    continue()
  endif()
  string(REGEX MATCH "^([a-z]+)\\|([^|]+)\\|(.*)$" row "${row}")
  set(expected "${CMAKE_MATCH_1}")
  set(file "${CMAKE_MATCH_2}")
  set(line "${CMAKE_MATCH_3}")
  file(REMOVE_RECURSE "${tree}")
  file(WRITE "${tree}/${file}" "${line}\n")
  check_tree()
  if(result EQUAL 0)
    set(said accepted)
  else()
    set(said refused)
    string(FIND "${output}" "${file}" named)
    if(named EQUAL -1)
      set(said "refused without naming the file")
    endif()
  endif()
  if(NOT said STREQUAL expected)
    message(SEND_ERROR "${file} with '${line}': ${said}, should be ${expected}\n${output}")
    math(EXPR wrong "${wrong} + 1")
  endif()
endforeach()

# A build tree inside the sources is passed over, whatever its files include.
file(REMOVE_RECURSE "${tree}")
file(WRITE "${tree}/build/CMakeCache.txt" "")
file(WRITE "${tree}/build/_deps/any/any.cpp" "#include \"linux/internal/futex.h\"\n")
check_tree()
if(NOT result EQUAL 0)
  message(SEND_ERROR "a build tree's file was checked:\n${output}")
  math(EXPR wrong "${wrong} + 1")
endif()
file(REMOVE_RECURSE "${tree}")

if(wrong GREATER 0)
  message(FATAL_ERROR "check.cmake was wrong in ${wrong} case(s)")
endif()
