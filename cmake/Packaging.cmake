# Installation layout and the Debian package (cpack -G DEB in the build
# directory). Dependencies come from dpkg-shlibdeps, so they follow whatever
# the binary really links.
include(GNUInstallDirs)
install(TARGETS ovra-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ovra-client.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ovra-client.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovra-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Nuvrel")
set(CPACK_PACKAGE_CONTACT "Nuvrel <support@nuvrel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Nuvrel AI-agent service with IM bot channels")
set(CPACK_PACKAGE_DESCRIPTION
    "Opens the service's web front end in a desktop window and runs bot channels into Feishu, WeCom, DingTalk and WeChat. Also runs without a window (ovra-client --headless).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY ovra-client)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
