# The pieces of the static release executable: a minimal libcurl built from Debian's source package
# (cached in the build tree, so only the first configure pays for it), toml++ and {fmt} compiled
# into the program instead of their shared libraries, and static linking with sections that no
# code reaches dropped and symbols stripped.

set(kelto_curl_prefix ${CMAKE_BINARY_DIR}/static-curl)
if(NOT EXISTS ${kelto_curl_prefix}/lib/libcurl.a)
  message(STATUS "Building the static libcurl (once per build tree)")
  execute_process(
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_static_curl.sh
      ${CMAKE_BINARY_DIR}/static-curl-build ${kelto_curl_prefix}
    RESULT_VARIABLE kelto_curl_result)
  if(NOT kelto_curl_result EQUAL 0)
    message(FATAL_ERROR "The static libcurl build failed (scripts/setup --release installs what it needs)")
  endif()
endif()

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${kelto_curl_prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${kelto_curl_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;zstd::libzstd_static;Threads::Threads")

# Debian ships toml++ as a shared library; its header can hold the implementation instead.
find_path(kelto_toml_include toml++/toml.h REQUIRED)
add_library(kelto_toml_header_only INTERFACE)
target_include_directories(kelto_toml_header_only INTERFACE ${kelto_toml_include})
target_compile_definitions(kelto_toml_header_only INTERFACE TOML_HEADER_ONLY=1)

add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static -s -Wl,--gc-sections -Wl,--eh-frame-hdr
  -Wl,--wrap=__register_frame_info -Wl,--wrap=__deregister_frame_info)
set(kelto_release_sources ${CMAKE_CURRENT_SOURCE_DIR}/cmake/static_unwind.cpp)
