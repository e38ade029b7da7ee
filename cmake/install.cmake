# What `cmake --install` puts on the device (DESTDIR honoured, paths under
# CMAKE_INSTALL_PREFIX, normally /usr):
#
#   bin/update                 the tool
#   bin/flashcp, bin/flash_eraseall
#                              links to update, with UPDATE_INSTALL_APPLET_LINKS
#                              (a device with mtd-utils' own programs leaves it off)
#   UPDATE_TRUST_DIR           created empty, with UPDATE_INSTALL_TRUST_DIR (an
#                              absolute device path, not under the prefix)
#   bin/fwpack                 the package tool, for builds that run where they
#                              are built (not for a cross build)
include(GNUInstallDirs)

install(TARGETS update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(UPDATE_INSTALL_APPLET_LINKS)
  foreach(applet flashcp flash_eraseall)
    # Relative links, so that the tree works wherever DESTDIR puts it.
    install(CODE "
      set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${applet}\")
      message(STATUS \"Installing: \${link} -> update\")
      file(REMOVE \"\${link}\")
      file(CREATE_LINK update \"\${link}\" SYMBOLIC)")
  endforeach()
endif()

if(UPDATE_INSTALL_TRUST_DIR)
  if(NOT IS_ABSOLUTE "${UPDATE_TRUST_DIR}")
    message(FATAL_ERROR "UPDATE_TRUST_DIR must be an absolute path on the device: ${UPDATE_TRUST_DIR}")
  endif()
  install(DIRECTORY DESTINATION ${UPDATE_TRUST_DIR}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
endif()

if(TARGET fwpack AND NOT CMAKE_CROSSCOMPILING)
  install(TARGETS fwpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
