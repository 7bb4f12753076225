# What `cmake --install build --prefix P` puts under P, for native hosts:
#
#   include/                     the public headers
#   lib/libquillmarsh_sql_kernel.so.<major>, its link-time name .so, and
#       beside them the Arrow libraries taken from the pyarrow wheel
#   lib/cmake/quillmarsh_sql_kernel/   find_package(quillmarsh_sql_kernel),
#       the imported target quillmarsh_sql_kernel::quillmarsh_sql_kernel
#   lib/pkgconfig/quillmarsh_sql_kernel.pc
#
# Components "library" (what a host needs at run time) and "development".
# The wheel's rules (python/) install component "python" only, and only
# when asked for by name.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QMK_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quillmarsh_sql_kernel")

# The library looks for Arrow beside itself, where this installation puts it
# and a wheel puts nothing, then in the wheel's pyarrow beside the extension.
set_target_properties(quillmarsh_sql_kernel PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/pyarrow")

target_sources(quillmarsh_sql_kernel PUBLIC FILE_SET HEADERS BASE_DIRS "${CMAKE_SOURCE_DIR}/include"
  FILES "${CMAKE_SOURCE_DIR}/include/quillmarsh_sql_kernel.h" "${CMAKE_SOURCE_DIR}/include/quillmarsh_sql_kernel_api.h")

install(TARGETS quillmarsh_sql_kernel EXPORT quillmarsh_sql_kernel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(QMK_ARROW_RUNTIME_LIBS)
  install(FILES ${QMK_ARROW_RUNTIME_LIBS} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
endif()

# The library has no public dependencies, so the exported target is the
# whole package configuration.
install(EXPORT quillmarsh_sql_kernel NAMESPACE quillmarsh_sql_kernel::
  FILE quillmarsh_sql_kernelConfig.cmake DESTINATION ${QMK_CMAKE_PACKAGE_DIR} COMPONENT development)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/quillmarsh_sql_kernelConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/quillmarsh_sql_kernelConfigVersion.cmake"
  DESTINATION ${QMK_CMAKE_PACKAGE_DIR} COMPONENT development)

# pkg-config resolves the prefix from the file's own place, so the
# installation can be moved or made with `--prefix`.
file(RELATIVE_PATH QMK_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" QMK_PC_TO_PREFIX "${QMK_PC_TO_PREFIX}")
configure_file("${CMAKE_SOURCE_DIR}/cmake/quillmarsh_sql_kernel.pc.in"
  "${CMAKE_BINARY_DIR}/quillmarsh_sql_kernel.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/quillmarsh_sql_kernel.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
