# Install layout (include from the top-level CMakeLists.txt):
#   <prefix>/bin/palimor                      the server
#   <prefix>/bin/palimor-first-run            account + admin app helper
#   <prefix>/bin/palimor-package-app          release packer for apps
#   <prefix>/share/palimor/apps/system/       the bundled admin app
#   <prefix>/share/palimor/examples/notes/    the example app
#   <prefix>/lib/systemd/system/palimor.service
include(GNUInstallDirs)
install(TARGETS palimor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/first-run DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME palimor-first-run)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/package-app DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME palimor-package-app)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/apps/system DESTINATION ${CMAKE_INSTALL_DATADIR}/palimor/apps)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/notes DESTINATION ${CMAKE_INSTALL_DATADIR}/palimor/examples)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/palimor.service DESTINATION lib/systemd/system)
