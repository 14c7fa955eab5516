# Packages made by CPack from the install rules. scripts/package.sh builds
# the Debian one:
#   cpack --config <build>/CPackConfig.cmake -G DEB
# Its dependencies are worked out by dpkg-shlibdeps from the installed
# programs. What only a Debian package carries (its copyright and changelog
# files, compressed manual pages) is added to the staged tree by
# ZintaroDebianTree.cmake just before the package is packed.
set(CPACK_PACKAGE_NAME zintaro)
set(CPACK_PACKAGE_VENDOR "Zintaro contributors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zintaro contributors <${ZINTARO_SUPPORT_MAILBOX}>")
set(CPACK_PACKAGE_HOMEPAGE_URL "${ZINTARO_PRODUCT_PAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reverse animated GIF files exactly")
set(CPACK_PACKAGE_DESCRIPTION [=[
Zintaro reverses animated GIF files in batches. Collect GIF files in a
list, select some, pick an output folder, and get for each a GIF whose
frames play from the last to the first, pixel for pixel and with their
own delays and transparency, looping forever.]=])
if(TARGET zintaro-cli)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n\nThe package holds the window program, zintaro, and the same reversal\n"
    "for scripts and batches, zintaro-cli.")
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Read by ZintaroDebianTree.cmake.
set(CPACK_ZINTARO_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_ZINTARO_RELEASE_DATE ${ZINTARO_RELEASE_DATE})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ZintaroDebianTree.cmake)

include(CPack)
