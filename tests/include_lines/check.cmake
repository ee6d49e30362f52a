# The include lines that keep the platform's layers apart, checked over the
# sources under SOURCE_DIR:
#     cmake -DSOURCE_DIR=<tree> -P check.cmake
# It fails, naming each file and line at fault, when
# - a file outside the directories whose targets link sync_platform_internal
#   includes a header of linux/internal/;
# - a file of the layer (common/linux/) includes a quoted header that is not
#   the layer's own: everything else is above platform.h;
# - a header of linux/internal/ does not include internal_only.h, which keeps
#   the targets that do not link sync_platform_internal out.
# Build trees inside SOURCE_DIR (top-level directories with a CMakeCache.txt)
# are not looked at.
cmake_minimum_required(VERSION 3.25)
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -P check.cmake")
endif()

set(internal_users
  common/linux/ common/linux_backend/ common/trace/ named_objects/ bench/
  tests/unit/ tests/support/ tests/programs/ tests/trace/)
set(guard linux/internal/internal_only.h)

file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(files)
foreach(entry IN LISTS entries)
  set(path "${SOURCE_DIR}/${entry}")
  if(entry STREQUAL ".git" OR EXISTS "${path}/CMakeCache.txt")
    continue()
  endif()
  if(IS_DIRECTORY "${path}")
    file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${path}/*.h" "${path}/*.cpp")
    list(APPEND files ${found})
  elseif(entry MATCHES "\\.(h|cpp)$")
    list(APPEND files "${entry}")
  endif()
endforeach()

set(include_line "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
set(faults 0)
foreach(file IN LISTS files)
  set(may_reach_internal FALSE)
  foreach(prefix IN LISTS internal_users)
    string(FIND "${file}" "${prefix}" at)
    if(at EQUAL 0)
      set(may_reach_internal TRUE)
    endif()
  endforeach()
  string(FIND "${file}" "common/linux/" at)
  set(in_layer FALSE)
  if(at EQUAL 0)
    set(in_layer TRUE)
  endif()

  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "${include_line}")
  set(guarded FALSE)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_line}" line "${line}")
    set(header "${CMAKE_MATCH_1}")
    if(header STREQUAL guard)
      set(guarded TRUE)
    endif()
    if(header MATCHES "(^|/)linux/internal/" AND NOT may_reach_internal)
      message(SEND_ERROR "${file}: ${line}: only the layer, its Linux backend, the trace writer, "
                         "named_objects and the layer's own tests and benchmarks include "
                         "linux/internal/")
      math(EXPR faults "${faults} + 1")
    endif()
    if(in_layer AND (NOT header MATCHES "^linux/" OR header MATCHES "\\.\\."))
      message(SEND_ERROR "${file}: ${line}: the layer includes only its own headers; "
                         "this one is above platform.h")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
  if(file MATCHES "^common/linux/internal/[^/]*\\.h$" AND NOT file STREQUAL "common/${guard}"
     AND NOT guarded)
    message(SEND_ERROR "${file}: does not include \"${guard}\", so any target could include it")
    math(EXPR faults "${faults} + 1")
  endif()
endforeach()

list(LENGTH files count)
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include line(s) at fault in ${count} files")
endif()
message(STATUS "${count} files, their include lines in order")
