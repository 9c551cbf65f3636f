# Debian's hardening flags (fortified libc calls, read-only relocations bound at start) for every
# build, not only the package's, so that what is tested is what ships. Sanitizer and fuzz builds
# keep their own: fortified calls hide the accesses those tools look for.
option(WGKEEPER_DEB_BUILDFLAGS "Compile and link with the flags dpkg-buildflags gives" ON)
find_program(WGKEEPER_DPKG_BUILDFLAGS dpkg-buildflags)
if(WGKEEPER_DEB_BUILDFLAGS AND WGKEEPER_DPKG_BUILDFLAGS AND NOT WGKEEPER_FUZZ
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  function(wgkeeper_buildflags name out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${WGKEEPER_DPKG_BUILDFLAGS} --get ${name}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  wgkeeper_buildflags(CPPFLAGS cppflags)
  wgkeeper_buildflags(CXXFLAGS cxxflags)
  wgkeeper_buildflags(LDFLAGS ldflags)
  # The build type chooses optimisation and debug information (fortification needs optimisation);
  # source paths stay as they are for debuggers.
  list(FILTER cxxflags EXCLUDE REGEX "^-(O[0-9s]?|g|ffile-prefix-map=.*)$")
  foreach(flag ${cppflags})
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  add_compile_options(${cxxflags})
  add_link_options(${ldflags})
endif()
