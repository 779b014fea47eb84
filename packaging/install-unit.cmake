# Install-time half of the units: CMAKE_INSTALL_PREFIX here is the prefix of
# this install (cpack's /usr, or --prefix), not the configure-time one, so
# ExecStart names the binaries where they actually land.
if(IS_ABSOLUTE "${TOVREND_BINDIR}")
  set(CMAKE_INSTALL_FULL_BINDIR "${TOVREND_BINDIR}")
else()
  set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${TOVREND_BINDIR}")
endif()
if(IS_ABSOLUTE "${TOVREND_LIBEXECDIR}")
  set(CMAKE_INSTALL_FULL_LIBEXECDIR "${TOVREND_LIBEXECDIR}")
else()
  set(CMAKE_INSTALL_FULL_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/${TOVREND_LIBEXECDIR}")
endif()
# TOVREND_UNITS: "template|folder under the prefix|name" entries.
foreach(_entry IN LISTS TOVREND_UNITS)
  string(REPLACE "|" ";" _parts "${_entry}")
  list(GET _parts 0 _template)
  list(GET _parts 1 _folder)
  list(GET _parts 2 _name)
  set(_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_folder}/${_name}")
  message(STATUS "Installing: ${_unit}")
  # A checkout made by root under umask 002 has 0664 templates; configure_file
  # would copy that mode, and systemd warns about units writable by others.
  configure_file("${_template}" "${_unit}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit}")
endforeach()
