# Run by cpack after it wrote the package (CPACK_POST_BUILD_SCRIPTS). cpack gives the archive's
# members the modes its umask left on its scratch files; dpkg-deb always writes 100644, and so
# does this, so that the builder's umask cannot change the bytes.
foreach(deb ${CPACK_PACKAGE_FILES})
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${deb} size)
  set(at 8)  # after "!<arch>\n"; each member is a 60-byte header and its data, padded to even
  while(at LESS size)
    file(READ ${deb} header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    string(SUBSTRING "${header}" 40 8 mode)
    if(NOT mode STREQUAL "100644  ")
      math(EXPR mode_at "${at} + 40")
      execute_process(
        COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=\"$1\" conv=notrunc status=none"
                ${deb} ${mode_at}
        COMMAND_ERROR_IS_FATAL ANY)
    endif()
    math(EXPR at "${at} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
