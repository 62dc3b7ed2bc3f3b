# Install rules for everything around the binary, and the Debian package (`cpack -G DEB`).
#
# Layout under the install prefix (the top level installs bin/skyvane):
#   lib/systemd/system/skyvane.service   the unit (paths adjusted to the prefix at install time)
#   lib/sysusers.d/skyvane.conf          the skyvane system account
#   share/doc/skyvane/examples/          example configuration in JSON, YAML, XML and TOML
#   share/man/man8/skyvane{,-check}.8.gz the man pages
#   share/doc/skyvane/                   copyright, changelog.Debian.gz
#   share/lintian/overrides/skyvane      the deliberate departures from Debian's defaults
#   share/skyvane/                       Grafana dashboard, Prometheus alert rules and scrape config
#   <sysconfdir>/skyvane/skyvane.yaml    the configuration, mode 0640: /etc for the prefixes / and
#                                        /usr (so also in the package), <prefix>/etc otherwise
include(GNUInstallDirs)

set(_skyvane_pkg "${PROJECT_SOURCE_DIR}/packaging")

# The example configurations come from the configuration's own folder; install those present.
set(_skyvane_examples "")
foreach(_ext json yaml xml toml)
  if(EXISTS "${_skyvane_pkg}/skyvane.${_ext}")
    list(APPEND _skyvane_examples "${_skyvane_pkg}/skyvane.${_ext}")
  endif()
endforeach()
if(_skyvane_examples)
  install(FILES ${_skyvane_examples} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
if(NOT EXISTS "${_skyvane_pkg}/skyvane.yaml")
  message(STATUS "packaging/skyvane.yaml is missing: no configuration file will be installed")
endif()

install(FILES "${_skyvane_pkg}/sysusers.d/skyvane.conf"
        DESTINATION lib/sysusers.d)
install(FILES "${_skyvane_pkg}/debian/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES "${_skyvane_pkg}/debian/lintian-overrides"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME skyvane)
install(FILES "${_skyvane_pkg}/grafana-dashboard.json"
              "${_skyvane_pkg}/prometheus-alerts.yml"
              "${_skyvane_pkg}/prometheus-recording.yml"
              "${_skyvane_pkg}/prometheus.yml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/skyvane)

# The unit and the configuration need the prefix known only at install time (`--prefix`), so
# they are installed by code. Values fixed now are passed in front of the code.
set(_skyvane_install_vars
    "set(_skyvane_pkg [==[${_skyvane_pkg}]==])\n"
    "set(_skyvane_bindir [==[${CMAKE_INSTALL_BINDIR}]==])\n"
    "set(_skyvane_sysconfdir [==[${CMAKE_INSTALL_SYSCONFDIR}]==])\n"
    "set(_skyvane_scratch [==[${CMAKE_CURRENT_BINARY_DIR}/packaging]==])\n")
string(CONCAT _skyvane_install_vars ${_skyvane_install_vars})

string(APPEND _skyvane_install_vars [==[
# Where the configuration goes: the FHS place /etc for the system prefixes, else under the prefix.
if(IS_ABSOLUTE "${_skyvane_sysconfdir}")
  set(_etc "${_skyvane_sysconfdir}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_etc "/etc")
else()
  set(_etc "${CMAKE_INSTALL_PREFIX}/${_skyvane_sysconfdir}")
endif()

# The unit names /usr/bin/skyvane and /etc/skyvane; point it at this prefix instead.
file(READ "${_skyvane_pkg}/skyvane.service" _unit)
string(REPLACE "/usr/bin/skyvane" "${CMAKE_INSTALL_PREFIX}/${_skyvane_bindir}/skyvane" _unit "${_unit}")
string(REPLACE "/etc/skyvane/" "${_etc}/skyvane/" _unit "${_unit}")
string(REPLACE "//" "/" _unit "${_unit}")
file(WRITE "${_skyvane_scratch}/skyvane.service" "${_unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${_skyvane_scratch}/skyvane.service")

# The configuration holds the API key: 0640 in a 0750 folder. An existing file is the
# operator's and is never overwritten.
if(EXISTS "${_skyvane_pkg}/skyvane.yaml")
  if(EXISTS "$ENV{DESTDIR}${_etc}/skyvane/skyvane.yaml")
    message(STATUS "Keeping existing: $ENV{DESTDIR}${_etc}/skyvane/skyvane.yaml")
  else()
    file(INSTALL DESTINATION "${_etc}/skyvane" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
         FILES "${_skyvane_pkg}/skyvane.yaml")
    file(CHMOD "$ENV{DESTDIR}${_etc}/skyvane"
         PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
    if("$ENV{DESTDIR}" STREQUAL "")
      message(STATUS "The skyvane group must read ${_etc}/skyvane/skyvane.yaml: run "
                     "systemd-sysusers ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/skyvane.conf "
                     "&& chgrp -R skyvane ${_etc}/skyvane")
    endif()
  endif()
endif()
]==])
install(CODE "${_skyvane_install_vars}")

# Debian package. The version is the git tag without its "v" when there is one (plus the commit
# count and short hash after it), else the project version marked as a git snapshot.
set(_skyvane_deb_version "${PROJECT_VERSION}")
if(SKYVANE_BS_VERSION MATCHES "^v?([0-9][0-9A-Za-z.+~-]*)$")
  set(_skyvane_deb_version "${CMAKE_MATCH_1}")
  if(SKYVANE_BS_NUM_COMMITS_AFTER_TAG MATCHES "^[1-9][0-9]*$")
    string(APPEND _skyvane_deb_version "+${SKYVANE_BS_NUM_COMMITS_AFTER_TAG}.g${SKYVANE_BS_COMMIT_SHORT}")
  endif()
elseif(SKYVANE_BS_COMMIT_SHORT MATCHES "^[0-9a-f]+$")
  string(APPEND _skyvane_deb_version "~git.${SKYVANE_BS_COMMIT_SHORT}")
endif()
set(SKYVANE_PACKAGE_VERSION "${_skyvane_deb_version}" CACHE STRING
    "Version of the Debian package (derived from git when not given)")

set(_skyvane_deb_release 1)
set(_skyvane_deb_maintainer "SkyVane developers <maintainers@skyvane.invalid>")

# The changelog entry carries the date of the commit built (the build time outside git), so
# that two builds of one commit give the same package.
_skyvane_git(_skyvane_deb_date log -1 --format=%cD)
if(NOT _skyvane_deb_date)
  string(TIMESTAMP _skyvane_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(SKYVANE_DEB_FULL_VERSION "${SKYVANE_PACKAGE_VERSION}-${_skyvane_deb_release}")
set(SKYVANE_DEB_MAINTAINER "${_skyvane_deb_maintainer}")
set(SKYVANE_DEB_DATE "${_skyvane_deb_date}")
configure_file("${_skyvane_pkg}/debian/changelog.in" "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian"
               @ONLY)

# Man page and changelog compressed as Debian wants them: best compression, no name or time
# stamp in the header (gzip -9n), so the bytes depend only on the input.
find_program(SKYVANE_GZIP gzip REQUIRED)
set(_skyvane_gz_inputs "${PROJECT_SOURCE_DIR}/docs/skyvane.8" "${PROJECT_SOURCE_DIR}/docs/skyvane-check.8"
                       "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian")
set(_skyvane_gz_outputs "")
foreach(_in ${_skyvane_gz_inputs})
  get_filename_component(_name "${_in}" NAME)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/packaging/${_name}.gz")
  add_custom_command(OUTPUT "${_out}"
                     COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh "${SKYVANE_GZIP}" "${_in}" "${_out}"
                     DEPENDS "${_in}" VERBATIM)
  list(APPEND _skyvane_gz_outputs "${_out}")
endforeach()
add_custom_target(skyvane_compressed_docs ALL DEPENDS ${_skyvane_gz_outputs})
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/skyvane.8.gz"
              "${CMAKE_CURRENT_BINARY_DIR}/packaging/skyvane-check.8.gz"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "skyvane")
set(CPACK_PACKAGE_VERSION "${SKYVANE_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "SkyVane developers")
set(CPACK_PACKAGE_CONTACT "${_skyvane_deb_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Prometheus exporter for personal weather station observations")
# Lines of at most 80 columns: dpkg shows them as written.
set(CPACK_PACKAGE_DESCRIPTION
    "SkyVane asks a weather-observation service for the current observation of
each configured personal weather station at a fixed interval and serves
temperature, humidity, wind, pressure, precipitation and solar radiation as
Prometheus gauges on an HTTP or HTTPS endpoint. It runs as a sandboxed systemd
service (Type=notify) and reloads its configuration (JSON, YAML, XML or TOML)
on SIGHUP.")
# Everything is installed with absolute paths below /usr, and the configuration under /etc.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision: the package is built from the upstream sources, with its own changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE "${_skyvane_deb_release}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build (cmake/toolchains) packages for the target: its architecture, and its libraries'
# dependencies read from the sysroot (scripts/cross-sysroot.sh puts every package's symbols and
# shlibs files in its DEBIAN folder, where dpkg-shlibdeps looks for libraries no installed package
# owns). dpkg-shlibdeps takes the architecture, and so the multiarch folders and the symbols'
# architecture tags, from DEB_HOST_ARCH.
if(SKYVANE_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${SKYVANE_DEB_ARCHITECTURE}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
                                                  "${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-cross.cmake"
       "set(ENV{DEB_HOST_ARCH} [==[${SKYVANE_DEB_ARCHITECTURE}]==])\n")
  set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-cross.cmake")
endif()
# postinst falls back to adduser where systemd-sysusers is missing; the unit's ExecReload runs
# /bin/kill, which comes from procps (absent from minimal installs). dpkg-shlibdeps adds the rest.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(_skyvane_control "${_skyvane_pkg}/debian/postinst"
                     "${_skyvane_pkg}/debian/prerm"
                     "${_skyvane_pkg}/debian/postrm")
if(EXISTS "${_skyvane_pkg}/skyvane.yaml")
  list(APPEND _skyvane_control "${_skyvane_pkg}/debian/conffiles")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_skyvane_control}")
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
