# Install layout beside the binary (sbin, from the root CMakeLists.txt) and the Debian package.
#   cmake --install build --prefix /usr/local
#   cd build && cpack -G DEB          # wgkeeper_<version>_<arch>.deb, installing under /usr
# Nothing is installed in /etc: the configuration, environment file and drop-ins are examples
# under share/doc/wgkeeper for the administrator to copy.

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

# The unit names the binary by its installed path, known only when installing (cmake --install
# --prefix, or /usr under cpack). Each prefix gets its own copy so that parallel installs from
# one build directory cannot overwrite each other's.
install(CODE "
  file(READ \"${WGKEEPER_PACKAGING_DIR}/wgkeeper.service\" unit)
  string(REPLACE \"/usr/sbin/wgkeeper\" \"\${CMAKE_INSTALL_PREFIX}/sbin/wgkeeper\" unit \"\${unit}\")
  string(MD5 stage \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(unit_file \"${CMAKE_BINARY_DIR}/packaging/unit-\${stage}/wgkeeper.service\")
  file(WRITE \"\${unit_file}\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${unit_file}\")
")

install(FILES
  ${CMAKE_SOURCE_DIR}/examples/config.json
  ${WGKEEPER_PACKAGING_DIR}/wgkeeper.default
  ${WGKEEPER_PACKAGING_DIR}/userspace.conf
  ${WGKEEPER_PACKAGING_DIR}/remote-config.conf
  ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${WGKEEPER_DOC_DIR})

# Debian package.
set(WGKEEPER_PACKAGE_MAINTAINER
    "wgkeeper maintainers <maintainers@users.noreply.c-seed-ddcb99d4.example>"
    CACHE STRING "Maintainer field of the Debian package")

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
set(CPACK_PACKAGE_DESCRIPTION
    "wgkeeper runs as a daemon beside one WireGuard interface. At start it reads a JSON
configuration from a file or a URL (private key, listen port, address, peers), creates and
raises the interface if it is missing and brings its peers into line with the configured ones.
It then serves an HTTP API on /peer through which peers are added and removed, and can post
per-peer traffic figures to a reporting URL every 10 seconds.

It uses the kernel's WireGuard through generic netlink, or a userspace implementation such as
wireguard-go through its configuration socket.")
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
