# The names of the media bus codes, as media-ctl prints them, for the
# selection tool's messages: every MEDIA_BUS_FMT_* the kernel headers of
# this build define, so a new code needs no edit here.
find_file(MEDIA_BUS_FORMAT_H linux/media-bus-format.h REQUIRED)
file(STRINGS ${MEDIA_BUS_FORMAT_H} _defines REGEX "^#define[ \t]+MEDIA_BUS_FMT_[A-Z0-9_]+[ \t]+0x")
set(_table "")
foreach(_line IN LISTS _defines)
  string(REGEX REPLACE "^#define[ \t]+MEDIA_BUS_FMT_([A-Z0-9_]+).*" "\\1" _name "${_line}")
  string(APPEND _table "{MEDIA_BUS_FMT_${_name}, \"${_name}\"},\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/generated/bus_codes.inc.new "${_table}")
# Rewritten only when it changed, so a new configure does not rebuild.
configure_file(${CMAKE_CURRENT_BINARY_DIR}/generated/bus_codes.inc.new
               ${CMAKE_CURRENT_BINARY_DIR}/generated/bus_codes.inc COPYONLY)
