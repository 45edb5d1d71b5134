# Read by CPack when it runs (CPACK_PROJECT_CONFIG_FILE): the package takes the version the
# build stamped last (packaging/version.cmake), so the .deb and `kolta --version` agree.
file(READ "${CPACK_KOLTA_BINARY_DIR}/package-version.txt" version)
string(STRIP "${version}" version)
set(CPACK_PACKAGE_VERSION "${version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${version}")
