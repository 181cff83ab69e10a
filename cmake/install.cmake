# Install rules, included by the top-level CMakeLists.txt after every target
# is defined. `cmake --install build/release --prefix DIR` gives:
#   bin/       the seven programs (on Windows *.exe and gkwelrun.dll)
#   lib/       libgkwelrun.so.1 (on Windows the import library libgkwelrun.dll.a),
#              pkgconfig/gkwelrun.pc, cmake/gkwelrun/ (find_package(gkwelrun CONFIG))
#   include/kwel/  kwel.h and the headers it includes
#   share/doc/kwel/  README.md, docs/*.md, examples/
include(CMakePackageConfigHelpers)

install(TARGETS kwelyacc kwelrun kwelasm kweldump kwelparse kwelgram kwelprof
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS gkwelrun EXPORT gkwelrunTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# kwel.h and every header it includes, directly or not, side by side as in
# runtime/, so that its quoted includes resolve beside it.
set(KWEL_PUBLIC_HEADERS kwel.h startup.h value.h misc.h memory.h minor_gc.h
  kwel_assert.h roots.h gc_ctrl.h fail.h callback.h signals.h custom.h io.h
  intext.h md5.h engines.h ints.h floats.h compare.h obj.h)
list(TRANSFORM KWEL_PUBLIC_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/runtime/)
install(FILES ${KWEL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kwel)

# pkg-config: the file finds its prefix from its own place (pcfiledir), so
# the installed tree can be moved.
configure_file(${CMAKE_CURRENT_LIST_DIR}/gkwelrun.pc.in ${CMAKE_BINARY_DIR}/gkwelrun.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/gkwelrun.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package: gkwelrun::gkwelrun carries the include folder and -m32.
# The project is configured for the host's word size while every binary is
# built with -m32, so the version file does not compare word sizes: the
# imported target brings -m32 to its users itself.
set(KWEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gkwelrun)
install(EXPORT gkwelrunTargets NAMESPACE gkwelrun:: DESTINATION ${KWEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/gkwelrunConfig.cmake.in
  ${CMAKE_BINARY_DIR}/gkwelrunConfig.cmake INSTALL_DESTINATION ${KWEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/gkwelrunConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/gkwelrunConfig.cmake ${CMAKE_BINARY_DIR}/gkwelrunConfigVersion.cmake
  DESTINATION ${KWEL_CMAKE_DIR})

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR})
