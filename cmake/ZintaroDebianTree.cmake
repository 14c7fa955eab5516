# Run by CPack once the install rules have filled the staged tree and before
# the package is packed (CPACK_PRE_BUILD_SCRIPTS); it does something for the
# Debian package only. It adds what Debian's policy asks of every package:
# the copyright file (which points at the system's copy of the GPL, so the
# LICENSE copy goes), a changelog, manual pages compressed with gzip -9n and
# programs stripped of what Debian's tools strip too.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
if(NOT IS_DIRECTORY "${root}/bin")
  message(FATAL_ERROR "No programs in the staged tree ${root}")
endif()

function(gzip_for_debian file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# Stripped as Debian's own tools strip: no compiler comments or notes either.
file(GLOB programs "${root}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded "${program}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip ${program} failed")
  endif()
endforeach()

file(REMOVE "${doc}/LICENSE")
file(COPY_FILE "${CPACK_ZINTARO_SOURCE_DIR}/packaging/debian/copyright" "${doc}/copyright")

# A native package's changelog: one entry for the packaged version.
execute_process(COMMAND date -u -R -d "${CPACK_ZINTARO_RELEASE_DATE} 12:00"
  OUTPUT_VARIABLE released OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Cannot read the release date ${CPACK_ZINTARO_RELEASE_DATE}")
endif()
file(WRITE "${doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Zintaro ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${released}\n")
gzip_for_debian("${doc}/changelog")

file(GLOB_RECURSE pages "${root}/share/man/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    gzip_for_debian("${page}")
  endif()
endforeach()
