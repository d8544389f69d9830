# What `cmake --install` lays out, the man pages and the Debian package.
#
#   <prefix>/bin/                      qvx_test, qvx_report, qvx_perf, qvx_eval
#   <prefix>/lib/quorvix-bench/        the project's CPU libquorvix.so, private:
#                                      found through the programs' RUNPATH only,
#                                      so it never shadows a delivered library
#                                      and LD_LIBRARY_PATH still overrides it
#   <prefix>/include/quorvix/          quorvix.h, zt_common.h
#   <prefix>/lib/cmake/quorvix-bench/  find_package(quorvix-bench): quorvix::quorvix
#   <prefix>/lib/pkgconfig/            quorvix-bench.pc
#   <prefix>/share/quorvix-bench/data/ the committed and the labelled images, laid
#                                      out as in the source tree, so that a build
#                                      configured with QVX_IMAGE_ROOT=<prefix>/share/quorvix-bench
#                                      has qvx_report read the installed images
#   <prefix>/share/man/man1/           a page per program, from its --help
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QVX_PRIVATE_LIBDIR lib/quorvix-bench)
set(QVX_CMAKE_DIR lib/cmake/quorvix-bench)
set(QVX_PROGRAMS qvx_test qvx_report qvx_perf qvx_eval)

set_target_properties(${QVX_PROGRAMS} PROPERTIES INSTALL_RPATH "\$ORIGIN/../${QVX_PRIVATE_LIBDIR}")
install(TARGETS ${QVX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorvix EXPORT quorvix-bench-targets
  LIBRARY DESTINATION ${QVX_PRIVATE_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvix)
install(FILES src/quorvix/quorvix.h include/zt_common.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvix)

# ---- find_package(quorvix-bench) ------------------------------------------------
install(EXPORT quorvix-bench-targets NAMESPACE quorvix:: DESTINATION ${QVX_CMAKE_DIR})
configure_package_config_file(cmake/quorvix-bench-config.cmake.in
  ${CMAKE_BINARY_DIR}/quorvix-bench-config.cmake INSTALL_DESTINATION ${QVX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quorvix-bench-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quorvix-bench-config.cmake ${CMAKE_BINARY_DIR}/quorvix-bench-config-version.cmake
  DESTINATION ${QVX_CMAKE_DIR})

# ---- pkg-config --------------------------------------------------------------------
configure_file(cmake/quorvix-bench.pc.in ${CMAKE_BINARY_DIR}/quorvix-bench.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quorvix-bench.pc DESTINATION lib/pkgconfig)

# ---- Example data ------------------------------------------------------------------
install(DIRECTORY data/QuorvixImageData data/drawn_people DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvix-bench/data)

# ---- Man pages, from each program's --help (Debian's help2man) ------------------
# help2man runs the built program; --version-string keeps the revision out of
# the page, so that the same source gives the same page. Sections that
# --help does not carry come from docs/man/<program>.h2m.
find_program(QVX_HELP2MAN help2man)
if(QVX_HELP2MAN)
  set(_qvx_pages)
  foreach(prog IN LISTS QVX_PROGRAMS)
    set(page ${CMAKE_BINARY_DIR}/man/${prog}.1)
    set(include ${PROJECT_SOURCE_DIR}/docs/man/${prog}.h2m)
    set(flags --no-info --section=1 --version-string=${PROJECT_VERSION} --include=${include})
    if(prog STREQUAL "qvx_test" OR prog STREQUAL "qvx_report")
      list(APPEND flags --no-discard-stderr)  # their usage line goes to stderr
    elseif(prog STREQUAL "qvx_eval")
      list(APPEND flags --help-option=--help-all)  # the subcommands' options too
    endif()
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${QVX_HELP2MAN} ${flags} --output=${page} $<TARGET_FILE:${prog}>
      DEPENDS ${prog} ${include}
      COMMENT "Man page ${prog}.1"
      VERBATIM)
    list(APPEND _qvx_pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${_qvx_pages})
  install(FILES ${_qvx_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found (tools/setup.sh installs it): no man pages")
endif()

# ---- cpack -G DEB ---------------------------------------------------------------------
set(CPACK_PACKAGE_NAME quorvix-bench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test, benchmark and evaluation tools for libquorvix.so")
set(CPACK_PACKAGE_CONTACT "quorvix-bench developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The Depends line from the ELF files' needs (dpkg-shlibdeps); the private
# libquorvix.so is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in the staging root, hence the path without its /.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${QVX_PRIVATE_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox")  # for --plot
include(CPack)
