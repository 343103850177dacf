# Installation: the library with its variable listing and public header, the
# CMake package and pkg-config file that hosts build against, plc-host (in
# host/), the documentation.

# Debian keeps libraries in the multiarch folder, under /usr/local as under
# /usr; GNUInstallDirs gives it for /usr only. Its "lib" for other prefixes,
# cached by build folders configured before, yields too; a folder the user
# names stays. The documentation goes where the Debian package's must be.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT WIN32)
  get_property(libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(NOT DEFINED CMAKE_INSTALL_LIBDIR
     OR (CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND libdir_help STREQUAL "Object code libraries (lib)"))
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries" FORCE)
  endif()
endif()
if(WIN32)
  # The Windows ZIP is one folder: the program, the DLL beside it, its
  # listing and the documents at the top.
  set(CMAKE_INSTALL_BINDIR .)
  set(CMAKE_INSTALL_DOCDIR .)
elseif(NOT CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR share/doc/plc-quelvarinto)
endif()
include(GNUInstallDirs)

# The library and its listing side by side; a Windows DLL lies with the
# programs, its import library in the library folder.
if(WIN32)
  set(PLC_LIBRARY_DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  set(PLC_LIBRARY_DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS PLC_Quelvarinto
  LIBRARY DESTINATION ${PLC_LIBRARY_DESTINATION}
  RUNTIME DESTINATION ${PLC_LIBRARY_DESTINATION}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PLC_VARIABLES_CSV} DESTINATION ${PLC_LIBRARY_DESTINATION})
install(FILES ${CMAKE_SOURCE_DIR}/include/PLC_Quelvarinto.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/host-contract.md
              ${CMAKE_SOURCE_DIR}/docs/performance.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# find_package(PLC_Quelvarinto): the imported target PLC_Quelvarinto::PLC_Quelvarinto
# with the installed header only (the build's own include folders stay
# behind), relocatable with the installed tree.
include(CMakePackageConfigHelpers)
set(plc_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/PLC_Quelvarinto)
set(plc_packaging ${CMAKE_BINARY_DIR}/packaging)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/PLC_QuelvarintoConfig.cmake.in
  ${plc_packaging}/PLC_QuelvarintoConfig.cmake.genex
  INSTALL_DESTINATION ${plc_package_dir}
  PATH_VARS PLC_LIBRARY_DESTINATION CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# The library's file names as the linker made them.
file(GENERATE OUTPUT ${plc_packaging}/PLC_QuelvarintoConfig.cmake
  INPUT ${plc_packaging}/PLC_QuelvarintoConfig.cmake.genex)
write_basic_package_version_file(${plc_packaging}/PLC_QuelvarintoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${plc_packaging}/PLC_QuelvarintoConfig.cmake ${plc_packaging}/PLC_QuelvarintoConfigVersion.cmake
        DESTINATION ${plc_package_dir})

# Files that name the folders installed into (cmake --install --prefix, or
# the package's /usr) are configured at install time, from @PLC_PREFIX@,
# @PLC_BINDIR@, @PLC_LIBDIR@, @PLC_INCLUDEDIR@, @PLC_DOCDIR@ and @PLC_VERSION@,
# in a folder of each destination's own, so that installs running at once
# (the tests') keep their prefixes apart.
function(plc_install_configured template destination)
  get_filename_component(name ${template} NAME_WLE)
  install(CODE "
    set(PLC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(PLC_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(PLC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(PLC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PLC_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
    set(PLC_VERSION \"${PROJECT_VERSION}\")
    string(MD5 install_id \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(configured \"${CMAKE_BINARY_DIR}/packaging/\${install_id}/${name}\")
    configure_file(\"${template}\" \"\${configured}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"\${configured}\")")
endfunction()

if(NOT WIN32)
  plc_install_configured(${CMAKE_SOURCE_DIR}/packaging/PLC_Quelvarinto.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The Debian package plc-quelvarinto, from a native build folder:
#   cpack --config build/native/CPackConfig.cmake
# everything installed, under /usr, stripped, its dependencies found by
# dpkg-shlibdeps; a native package (no Debian revision).
if(NOT WIN32)
  set(PLC_MAINTAINER "PLC_Quelvarinto maintainers <maintainers@users.noreply.c-seed-e09ce03f.example>")
  string(TIMESTAMP PLC_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${plc_packaging}/changelog @ONLY)
  execute_process(COMMAND gzip -9nc ${plc_packaging}/changelog OUTPUT_FILE ${plc_packaging}/changelog.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${plc_packaging}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME plc-quelvarinto)
  if(PLC_SANITIZER STREQUAL "")
    add_custom_command(OUTPUT ${plc_packaging}/plc-host.1.gz
      COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:plc-host> -DVERSION=${PROJECT_VERSION}
              -DOUT=${plc_packaging}/plc-host.1 -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      COMMAND gzip -9nf ${plc_packaging}/plc-host.1
      DEPENDS plc-host ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      COMMENT "Writing plc-host's manual page"
      VERBATIM)
    add_custom_target(plc_host_man_page ALL DEPENDS ${plc_packaging}/plc-host.1.gz)
    install(FILES ${plc_packaging}/plc-host.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME plc-quelvarinto)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PLC_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The library's ldconfig trigger in place of CPack's ldconfig calls, and
  # the unit made known to a running systemd.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm
      ${CMAKE_SOURCE_DIR}/packaging/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "soft PLC: IEC 61131-3 application library and its host")
  set(CPACK_PACKAGE_DESCRIPTION "PLC_Quelvarinto.so runs a compiled IEC 61131-3 application cyclically and is
driven by a host through C exports; its header, variable listing, CMake
package and pkg-config file are for hosts of one's own.

plc-host runs it: live view, forcing, traces, a web view, Modbus TCP, and
the systemd service plc-host.service.")
  include(CPack)
endif()

# The Windows ZIP, from a windows build folder:
#   cpack --config build/windows/CPackConfig.cmake
# everything installed, stripped, with the licence of every third-party part
# built into plc-host.exe and the DLL in licenses/<part>. The parts built
# from the dependency cache copy theirs (LICENSE, copyright, SOURCE) into the
# build's licenses folder where they are built; the header-only libraries
# and the mingw-w64 runtime linked in statically are Debian's packages, whose
# copyright files are taken here. PLC_WINDOWS_THIRD_PARTY names every part,
# for the package test to find each one's licence in the ZIP: a part is
# added there by its name.
if(WIN32)
  set(PLC_WINDOWS_THIRD_PARTY open62541 mbedtls libmodbus mosquitto nanopb cpp-httplib uplot fmt CLI11 nlohmann-json
                              gcc-runtime mingw-w64)
  set(plc_licenses ${CMAKE_BINARY_DIR}/licenses)
  foreach(part_package fmt=libfmt-dev CLI11=libcli11-dev nlohmann-json=nlohmann-json3-dev
                       gcc-runtime=g++-mingw-w64-i686-posix mingw-w64=mingw-w64-i686-dev)
    string(REPLACE "=" ";" part_package ${part_package})
    list(GET part_package 0 part)
    list(GET part_package 1 package)
    configure_file(/usr/share/doc/${package}/copyright ${plc_licenses}/${part}/copyright COPYONLY)
  endforeach()
  # libstdc++ and libgcc: GPL-3 with the runtime library exception, which
  # their copyright file holds; the licence itself it only names.
  configure_file(/usr/share/common-licenses/GPL-3 ${plc_licenses}/gcc-runtime/GPL-3 COPYONLY)
  install(DIRECTORY ${plc_licenses}/ DESTINATION licenses)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME plc-quelvarinto)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME plc-quelvarinto-${PROJECT_VERSION}-win32)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
