# Runs inside CPack after the files are staged and before the .deb is made: adds what a
# Debian package carries beside the installed tree (copyright and changelog under
# /usr/share/doc/kolta), the changelog naming the package's own version.
# The staged tree starts at the file system's root: usr/...
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/kolta")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_KOLTA_SOURCE_DIR}/packaging/copyright" "${doc}/copyright")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
# A native package (no Debian revision): its changelog is changelog.gz.
file(WRITE "${doc}/changelog"
     "kolta (${CPACK_DEBIAN_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * kolta ${CPACK_DEBIAN_PACKAGE_VERSION}, built from its source tree.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()
