# Runs in CPack after the files are staged: Debian keeps manual pages and changelogs gzipped,
# reproducibly (no name or time stamp in the header).
file(GLOB ksz_pack_gz ${CPACK_TEMPORARY_DIRECTORY}/usr/share/man/man1/*.1
     ${CPACK_TEMPORARY_DIRECTORY}/usr/share/doc/ksz/changelog)
foreach(f ${ksz_pack_gz})
  execute_process(COMMAND gzip -9n ${f} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
