# Install layout beside the binary (sbin, from the root CMakeLists.txt) and the Debian package.
#   cmake --install build --prefix /usr/local
#   cd build && cpack -G DEB          # wgkeeper_<version>_<arch>.deb, installing under /usr
# Nothing is installed in /etc: the configuration, environment file and drop-ins are examples
# under share/doc/wgkeeper for the administrator to copy. The one drop-in shipped in place,
# loopback.conf, is masked from /etc to open the agent to other hosts.

set(WGKEEPER_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(WGKEEPER_DOC_DIR share/doc/wgkeeper)

# Manual page, compressed the Debian way (-n: no name or time stamp, so builds are reproducible).
find_program(WGKEEPER_GZIP gzip)
if(WGKEEPER_GZIP)
  set(WGKEEPER_MANPAGE ${CMAKE_BINARY_DIR}/packaging/wgkeeper.8.gz)
  add_custom_command(
    OUTPUT ${WGKEEPER_MANPAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${WGKEEPER_GZIP}
            ${WGKEEPER_PACKAGING_DIR}/wgkeeper.8 ${WGKEEPER_MANPAGE}
    DEPENDS ${WGKEEPER_PACKAGING_DIR}/wgkeeper.8
    VERBATIM)
  add_custom_target(wgkeeper_manpage ALL DEPENDS ${WGKEEPER_MANPAGE})
else()
  set(WGKEEPER_MANPAGE ${WGKEEPER_PACKAGING_DIR}/wgkeeper.8)
endif()
install(FILES ${WGKEEPER_MANPAGE} DESTINATION share/man/man8)

# The template unit is the plain one with the interface from its instance name: one source, so
# the two cannot drift apart.
file(READ ${WGKEEPER_PACKAGING_DIR}/wgkeeper.service wgkeeper_template)
foreach(edit
    "Description=WireGuard peer agent (wgkeeper)|Description=WireGuard peer agent for %i (wgkeeper)"
    "EnvironmentFile=-/etc/default/wgkeeper\n|EnvironmentFile=-/etc/default/wgkeeper-%i\n"
    "LoadCredential=config.json:/etc/wgkeeper/config.json|LoadCredential=config.json:/etc/wgkeeper/%i.json"
    "--config %d/config.json $WGKEEPER_OPTS|--config %d/config.json --interface %i $WGKEEPER_OPTS"
    " %d /etc/wgkeeper/config.json\n| %d /etc/wgkeeper/%i.json\n"
    # Ordered after the interface's userspace device unit, if one runs, but not bound to it: a
    # restart of the device is followed by the agent's restore rather than by a stop of the
    # agent, and at shutdown the agent stops first instead of restoring a device that is going.
    "After=network-online.target\n|After=network-online.target wgkeeper-userspace@%i.service\n"
    # Each instance its own: systemd removes the folder when the unit stops.
    "RuntimeDirectory=wgkeeper\n|RuntimeDirectory=wgkeeper-%i\n")
  string(REPLACE "|" ";" edit "${edit}")
  list(GET edit 0 from)
  list(GET edit 1 to)
  string(FIND "${wgkeeper_template}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "packaging/wgkeeper.service has no \"${from}\" for the template unit")
  endif()
  string(REPLACE "${from}" "${to}" wgkeeper_template "${wgkeeper_template}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/wgkeeper@.service "${wgkeeper_template}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WGKEEPER_PACKAGING_DIR}/wgkeeper.service)

# The units name the binary and the userspace launcher by their installed paths, known only when
# installing (cmake --install --prefix, or /usr under cpack). Each prefix gets its own copies so
# that parallel installs from one build directory cannot overwrite each other's.
install(CODE "
  string(MD5 stage \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(unit_source
      ${WGKEEPER_PACKAGING_DIR}/wgkeeper.service
      ${CMAKE_BINARY_DIR}/packaging/wgkeeper@.service
      ${WGKEEPER_PACKAGING_DIR}/wgkeeper-userspace@.service
      ${WGKEEPER_PACKAGING_DIR}/loopback.conf)
    file(READ \"\${unit_source}\" unit)
    string(REPLACE \"/usr/sbin/wgkeeper\" \"\${CMAKE_INSTALL_PREFIX}/sbin/wgkeeper\" unit \"\${unit}\")
    string(REPLACE \"/usr/libexec/wgkeeper/\" \"\${CMAKE_INSTALL_PREFIX}/libexec/wgkeeper/\" unit \"\${unit}\")
    get_filename_component(name \"\${unit_source}\" NAME)
    set(unit_file \"${CMAKE_BINARY_DIR}/packaging/unit-\${stage}/\${name}\")
    file(WRITE \"\${unit_file}\" \"\${unit}\")
    set(destinations lib/systemd/system)
    if(name STREQUAL loopback.conf)
      set(destinations lib/systemd/system/wgkeeper.service.d lib/systemd/system/wgkeeper@.service.d)
    endif()
    foreach(destination \${destinations})
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${destination}\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${unit_file}\")
    endforeach()
  endforeach()
")
install(PROGRAMS ${WGKEEPER_PACKAGING_DIR}/userspace-unit DESTINATION libexec/wgkeeper)

# Before anything that names it: the changelog's trailer is made from it.
set(WGKEEPER_PACKAGE_MAINTAINER
    "wgkeeper maintainers <maintainers@users.noreply.c-seed-ddcb99d4.example>"
    CACHE STRING "Maintainer field of the Debian package")

# Debian's changelog and machine-readable copyright, both under share/doc/wgkeeper.
configure_file(${WGKEEPER_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE wgkeeper_license)
string(FIND "${wgkeeper_license}" "Permission is hereby granted" at)
string(SUBSTRING "${wgkeeper_license}" ${at} -1 wgkeeper_license)
string(STRIP "${wgkeeper_license}" wgkeeper_license)
string(REPLACE "\n\n" "\n.\n" wgkeeper_license "${wgkeeper_license}")
string(REPLACE "\n" "\n " wgkeeper_license "${wgkeeper_license}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: wgkeeper

Files: *
Copyright: 2024-2026 wgkeeper maintainers
License: MIT
 ${wgkeeper_license}
")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
if(WGKEEPER_GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${WGKEEPER_GZIP}
            ${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(wgkeeper_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${WGKEEPER_DOC_DIR})
endif()
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${WGKEEPER_DOC_DIR})

install(FILES
  ${CMAKE_SOURCE_DIR}/examples/config.json
  ${WGKEEPER_PACKAGING_DIR}/wgkeeper.default
  ${WGKEEPER_PACKAGING_DIR}/userspace.conf
  ${WGKEEPER_PACKAGING_DIR}/userspace-unit.conf
  ${WGKEEPER_PACKAGING_DIR}/remote-config.conf
  ${WGKEEPER_PACKAGING_DIR}/wgkeeper-alerts.yml
  ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${WGKEEPER_DOC_DIR})

# The package's file times, and the times in its archives, are the date of the changelog's entry,
# as Debian's tools take SOURCE_DATE_EPOCH from it: two packages built from one tree are the same
# bytes, whenever they are built. A SOURCE_DATE_EPOCH in the environment of cpack wins.
function(wgkeeper_changelog_epoch out)
  file(READ ${WGKEEPER_PACKAGING_DIR}/changelog.in changelog)
  if(NOT changelog MATCHES
     "\n -- [^\n]*  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) \\+0000\n")
    message(FATAL_ERROR "packaging/changelog.in: the entry's trailer needs a date in +0000")
  endif()
  set(day ${CMAKE_MATCH_1})
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${CMAKE_MATCH_2} month)
  set(year ${CMAKE_MATCH_3})
  # Days since 1970-01-01 of a Gregorian date, counting March as a year's first month.
  if(month LESS 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 10")
  else()
    math(EXPR month "${month} - 2")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR epoch "(${era} * 146097 + ${day_of_era} - 719468) * 86400 + ${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()
wgkeeper_changelog_epoch(CPACK_WGKEEPER_SOURCE_DATE_EPOCH)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WGKEEPER_PACKAGING_DIR}/changelog.in)
set(CPACK_PROJECT_CONFIG_FILE ${WGKEEPER_PACKAGING_DIR}/cpack-options.cmake)
# Directories the install step makes itself, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wgkeeper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WGKEEPER_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "agent that manages a WireGuard interface for a controlling service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WGKEEPER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary first and indents these lines itself; the empty line separates paragraphs.
# Lines stay under 80 columns with that indent.
set(CPACK_PACKAGE_DESCRIPTION
    "wgkeeper runs as a daemon beside one WireGuard interface. At start it reads a
JSON configuration from a file or a URL (private key, listen port, address,
peers), creates and raises the interface if it is missing and brings its peers
into line with the configured ones. It then serves an HTTP API on /peer
through which peers are added and removed, and can post per-peer traffic
figures to a reporting URL every 10 seconds.

It uses the kernel's WireGuard through generic netlink, or a userspace
implementation such as wireguard-go through its configuration socket. Its
systemd units run one agent per interface and reload it without a restart.")
# Library dependencies come from the binary itself (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireguard-tools, wireguard-go")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${WGKEEPER_PACKAGING_DIR}/postinst
    ${WGKEEPER_PACKAGING_DIR}/prerm
    ${WGKEEPER_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
