# SPDX-License-Identifier: ISC
# Installs one built LV2 bundle (BUNDLE, a folder) where lilv finds it for the
# prefix being installed to: lilv looks in ~/.lv2, so a prefix inside the
# home folder (~/.local) puts it there; any other prefix gets lib/lv2 under
# it, which lilv finds by itself for /usr and /usr/local.
set(lv2_folder "${CMAKE_INSTALL_PREFIX}/lib/lv2")
if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/" AND NOT DEFINED ENV{DESTDIR})
  file(REAL_PATH "$ENV{HOME}" home)
  file(REAL_PATH "${CMAKE_INSTALL_PREFIX}" prefix)
  string(FIND "${prefix}/" "${home}/" at)
  if(at EQUAL 0)
    set(lv2_folder "${home}/.lv2")
  endif()
endif()
file(INSTALL DESTINATION "${lv2_folder}" TYPE DIRECTORY FILES "${BUNDLE}" USE_SOURCE_PERMISSIONS)
