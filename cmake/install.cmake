# Installation (cmake --install) and the Debian package (scripts/package.sh, CPack).
include(GNUInstallDirs)

set(tavrin_programs)
foreach(program tavrin tavrin-devsim touchbench firmlift capview2)
  if(TARGET ${program})
    list(APPEND tavrin_programs ${program})
  endif()
endforeach()
install(TARGETS ${tavrin_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/70-tavrin-hid.rules DESTINATION lib/udev/rules.d)
# The simulator's scenarios: an installed tavrin-devsim finds them beside its own folder.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sim/scenarios/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/scenarios
        FILES_MATCHING PATTERN "*.ini")
# The sample firmware the demo's controller takes (FW Upgrade, tavrin upgrade, FirmLift).
install(FILES ${CMAKE_SOURCE_DIR}/sim/firmware/demo-firmware.hex DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/firmware)
if(TAVRIN_BUILD_GUI)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/desktop/tavrin-touchbench.desktop
                ${CMAKE_SOURCE_DIR}/packaging/desktop/tavrin-capview2.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/tavrin-touchbench.svg
                ${CMAKE_SOURCE_DIR}/packaging/icons/tavrin-capview2.svg
                ${CMAKE_SOURCE_DIR}/packaging/icons/tavrin-firmlift.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
set(tavrin_doc ${CMAKE_INSTALL_DATADIR}/doc/tavrin-bench)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${tavrin_doc})
# Debian wants its changelog compressed and reproducible (a native package: changelog.gz).
set(tavrin_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${tavrin_changelog}
                   COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${tavrin_changelog}
                   DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(tavrin_changelog ALL DEPENDS ${tavrin_changelog})
install(FILES ${tavrin_changelog} DESTINATION ${tavrin_doc})
# Manual pages, compressed the same way.
set(tavrin_manpages)
foreach(page tavrin tavrin-devsim touchbench firmlift capview2)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 > ${out}
                     DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 VERBATIM)
  list(APPEND tavrin_manpages ${out})
endforeach()
add_custom_target(tavrin_manpages ALL DEPENDS ${tavrin_manpages})
install(FILES ${tavrin_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Command-line completion for bash.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/completion/tavrin ${CMAKE_SOURCE_DIR}/packaging/completion/tavrin-devsim
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin-bench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tavrin Bench developers <bench@tavrin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "engineering and production suite for capacitive touch-panel controllers")
set(CPACK_PACKAGE_DESCRIPTION "TouchBench identifies a controller and its panel, shows and logs
its touch reports, sends controller commands and draws with a finger;
CapView V2 views, measures and records per-node capacitance frames;
FirmLift upgrades the controller's firmware. Over USB HID, directly or
through the maker's USB-to-I2C bridge. Also the tavrin command line
and the device simulator.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# hidapi is opened at run time (dlopen), so the shared-library scan does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libhidapi-hidraw0")
# The udev rule needs udev, which a container may lack: the package installs without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
