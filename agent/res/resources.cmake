# Included by the top CMakeLists.txt in Windows builds: makes the version
# header that res/shelvar.rc reads from the project's version, and the
# include path under which the resource compiler finds it and the icon.
configure_file(${CMAKE_CURRENT_LIST_DIR}/shelvar_version.h.in
               ${CMAKE_BINARY_DIR}/generated/shelvar_version.h @ONLY)
set(SHELVAR_RES_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/generated)
# Rebuild the resources when the files they pull in change.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/shelvar.rc PROPERTIES OBJECT_DEPENDS
    "${CMAKE_CURRENT_LIST_DIR}/shelvar.ico;${CMAKE_CURRENT_LIST_DIR}/shelvar_dark.ico;${CMAKE_CURRENT_LIST_DIR}/shelvar.manifest;${CMAKE_BINARY_DIR}/generated/shelvar_version.h")
