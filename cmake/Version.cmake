# The version text is regenerated at every build, and rewritten only when it
# changes, so an unchanged tree does not relink.
set(OSTRID_VERSION_OUT ${CMAKE_BINARY_DIR}/generated/ostrid_version.h)
add_custom_target(ostrid_version_header
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${OSTRID_VERSION_OUT}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${OSTRID_VERSION_OUT}
  COMMENT "version text")
