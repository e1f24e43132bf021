# What a Debian desktop user expects beside the programs: manual pages, a
# menu entry with its icon, the copyright and changelog files, and a .deb made
# by `cmake --build build --target package`. Included from the top level after
# the programs' own install rules.

set(KESTREL_DOC_BUILD ${CMAKE_BINARY_DIR}/doc)
set(KESTREL_DEB_DIR ${CMAKE_SOURCE_DIR}/tools/deb)

# Manual pages, gzipped as Debian wants them: best compression and no time
# stamp, so every build gives the same bytes.
find_program(KESTREL_GZIP gzip REQUIRED)
set(KESTREL_MAN_GZ)
foreach(page kestrel kestrel-sim kestrel-gpx kestrel-survey)
  configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.1 ${KESTREL_DOC_BUILD}/${page}.1 @ONLY)
  add_custom_command(
    OUTPUT ${KESTREL_DOC_BUILD}/${page}.1.gz
    COMMAND ${KESTREL_GZIP} -9nf -k ${KESTREL_DOC_BUILD}/${page}.1
    DEPENDS ${KESTREL_DOC_BUILD}/${page}.1
    COMMENT "Compressing ${page}(1)")
  list(APPEND KESTREL_MAN_GZ ${KESTREL_DOC_BUILD}/${page}.1.gz)
endforeach()
add_custom_command(
  OUTPUT ${KESTREL_DOC_BUILD}/changelog.gz
  COMMAND ${KESTREL_GZIP} -9n -c ${KESTREL_DEB_DIR}/changelog > ${KESTREL_DOC_BUILD}/changelog.gz
  DEPENDS ${KESTREL_DEB_DIR}/changelog
  COMMENT "Compressing the Debian changelog")
# The version is the project's own, with no Debian revision, so to Debian this
# is a native package and its changelog is changelog.gz.

# The icon is drawn like the panel's images, never kept as a binary: the
# theme's 48 px, the large sizes desktops show in launchers, and scalable.
set(KESTREL_ICON_SIZES 48 128 256)
set(KESTREL_ICONS)
foreach(size ${KESTREL_ICON_SIZES})
  add_custom_command(
    OUTPUT ${KESTREL_DOC_BUILD}/icons/${size}/kestrel.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTREL_DOC_BUILD}/icons/${size}
    COMMAND mkassets --icon ${KESTREL_DOC_BUILD}/icons/${size}/kestrel.png ${size}
    DEPENDS mkassets
    COMMENT "Drawing the ${size} px desktop icon")
  list(APPEND KESTREL_ICONS ${KESTREL_DOC_BUILD}/icons/${size}/kestrel.png)
endforeach()
add_custom_command(
  OUTPUT ${KESTREL_DOC_BUILD}/icons/kestrel.svg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTREL_DOC_BUILD}/icons
  COMMAND mkassets --icon-svg ${KESTREL_DOC_BUILD}/icons/kestrel.svg
  DEPENDS mkassets
  COMMENT "Drawing the scalable desktop icon")
add_custom_target(desktop-files ALL
  DEPENDS ${KESTREL_MAN_GZ} ${KESTREL_DOC_BUILD}/changelog.gz ${KESTREL_ICONS}
          ${KESTREL_DOC_BUILD}/icons/kestrel.svg)

# The changelog's last entry names the version being built, or the package
# would tell users of another one.
file(STRINGS ${KESTREL_DEB_DIR}/changelog KESTREL_CHANGELOG_TOP LIMIT_COUNT 1)
string(REGEX MATCH "^kestrel \\(([^)]+)\\)" KESTREL_CHANGELOG_MATCH "${KESTREL_CHANGELOG_TOP}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "tools/deb/changelog starts with version '${CMAKE_MATCH_1}', but the project "
                      "is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at its top")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KESTREL_DEB_DIR}/changelog)

install(FILES ${KESTREL_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/tools/kestrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size ${KESTREL_ICON_SIZES})
  install(FILES ${KESTREL_DOC_BUILD}/icons/${size}/kestrel.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${KESTREL_DOC_BUILD}/icons/kestrel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${KESTREL_DEB_DIR}/copyright ${KESTREL_DOC_BUILD}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrel)

set(KESTREL_MAINTAINER "Kestrel maintainers <kestrel@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTREL_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitor and fix logger for a GPS receiver")
# The long text under the summary line (CPack puts the summary first and
# indents the rest as Debian wants).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrel shows the GGA fixes of a GPS receiver on a serial port, or of one
that gpsd or a network server shares, on a fixed desktop panel: UTC time,
altitude, latitude, longitude, satellites in use and the raw sentence, with
a lamp that lights while the receiver reports a fix. About one fix every
five seconds is logged to a plain-text file, which kestrel-gpx turns into
GPX for a map, and kestrel-survey tells from it or from NMEA how far the
fixes of a still receiver wander, with a picture. kestrel-sim stands in for
a receiver on a pseudo-terminal.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTREL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the binaries' shared libraries, through dpkg-shlibdeps,
# and the font package whose file seta.ttf is. Its libsdl1.2debian is met by
# classic SDL 1.2.15 and by the SDL2-based layer alike, and the program is
# tested on both (README, "Which SDL 1.2").
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-dejavu-extra)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The package holds what `cmake --install` installs, nothing of the tests.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
