# Install-time half of the unit: CMAKE_INSTALL_PREFIX here is the prefix of
# this install (cpack's /usr, or --prefix), not the configure-time one.
if(IS_ABSOLUTE "${TOVREND_BINDIR}")
  set(CMAKE_INSTALL_FULL_BINDIR "${TOVREND_BINDIR}")
else()
  set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${TOVREND_BINDIR}")
endif()
set(_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/tovrend.service")
message(STATUS "Installing: ${_unit}")
configure_file("${TOVREND_UNIT_TEMPLATE}" "${_unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit}")
