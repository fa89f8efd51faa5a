# Read by cpack once per generator. The Debian package takes the program and
# the compressed manual page; the archive takes every default component (the
# program, the plain manual page and the README).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL program debian_manual)
endif()
