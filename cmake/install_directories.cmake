# Run by `cmake --install` (and by every packager through it) before anything
# is installed. mkdir(2) takes the umask out of a new directory's mode and
# CMake's install leaves it so: under umask 077 every directory it made was
# 0700. Each directory an installation adds is made here first and given the
# mode a package's directories have; those that exist are left as they are.
foreach(dir IN LISTS SYNC_DEMOS_INSTALL_DIRECTORIES)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(dir "$ENV{DESTDIR}${dir}")
  cmake_path(NORMAL_PATH dir)
  set(missing "")
  while(NOT dir STREQUAL "" AND NOT EXISTS "${dir}")
    list(PREPEND missing "${dir}")
    cmake_path(GET dir PARENT_PATH parent)
    if(parent STREQUAL dir)
      break()
    endif()
    set(dir "${parent}")
  endwhile()
  foreach(new IN LISTS missing)
    file(MAKE_DIRECTORY "${new}")
    file(CHMOD "${new}" PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endforeach()
endforeach()
