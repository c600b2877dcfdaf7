# Read at the end of the top-level project() call (CMAKE_PROJECT_corvent_INCLUDE, set by the
# presets): adds the load tests and the fuzz targets once the top-level list has run, so that
# corvent_target, the module libraries and the test options exist by then. A deferred call may
# not add subdirectories, so their lists are included; they name their files by full path.
set(corvent_extra_folders_root "${CMAKE_CURRENT_LIST_DIR}/../..")
cmake_path(NORMAL_PATH corvent_extra_folders_root)

function(corvent_add_extra_folders)
  if(CORVENT_BUILD_TESTS AND NOT TARGET corvent_load_tests)
    include("${corvent_extra_folders_root}/tests/load/CMakeLists.txt")
  endif()
  if(CORVENT_BUILD_FUZZ AND NOT TARGET corvent_telnet_filter_fuzz)
    include("${corvent_extra_folders_root}/fuzz/CMakeLists.txt")
  endif()
endfunction()
cmake_language(DEFER CALL corvent_add_extra_folders)
