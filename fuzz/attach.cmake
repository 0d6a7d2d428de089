# Adds fuzz/ to a build of the whole tree whose top-level list does not name it yet; given with
# -DCMAKE_PROJECT_INCLUDE=<this file>, which scripts/fuzz does. The folder is added when the
# top-level list sets the tree's include folder, just before it adds the library folders, so
# that the compile options, packages and iw_test are in place by then.
file(READ ${CMAKE_SOURCE_DIR}/CMakeLists.txt iw_top_list)
if(NOT iw_top_list MATCHES "[ \t\n]fuzz[ \t\n)]")
  macro(include_directories)
    _include_directories(${ARGV})
    get_property(iw_fuzz_added GLOBAL PROPERTY IRONWHARF_FUZZ_ADDED)
    if(NOT iw_fuzz_added AND CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
      add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
    endif()
  endmacro()
endif()
