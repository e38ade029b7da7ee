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
#                              are built (not for a cross build), and the
#                              one thing UPDATE_FWPACK_ONLY installs
#   share/man/man8/update.8, share/man/man1/fwpack.1
#                              the manual pages, beside their programs
include(GNUInstallDirs)

if(NOT UPDATE_FWPACK_ONLY)
  install(TARGETS update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/man/update.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

if(UPDATE_INSTALL_APPLET_LINKS AND NOT UPDATE_FWPACK_ONLY)
  foreach(applet flashcp flash_eraseall)
    # Relative links, so that the tree works wherever DESTDIR puts it.
    install(CODE "
      set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${applet}\")
      message(STATUS \"Installing: \${link} -> update\")
      file(REMOVE \"\${link}\")
      file(CREATE_LINK update \"\${link}\" SYMBOLIC)")
  endforeach()
endif()

if(UPDATE_INSTALL_TRUST_DIR AND NOT UPDATE_FWPACK_ONLY)
  if(NOT IS_ABSOLUTE "${UPDATE_TRUST_DIR}")
    message(FATAL_ERROR "UPDATE_TRUST_DIR must be an absolute path on the device: ${UPDATE_TRUST_DIR}")
  endif()
  install(DIRECTORY DESTINATION ${UPDATE_TRUST_DIR}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
endif()

# A host build of a distribution (UPDATE_FWPACK_ONLY) may name a toolchain
# file, which makes CMake call it a cross build.
if(TARGET fwpack AND (UPDATE_FWPACK_ONLY OR NOT CMAKE_CROSSCOMPILING))
  install(TARGETS fwpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/man/fwpack.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
