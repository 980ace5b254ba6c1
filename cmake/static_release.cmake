# The pieces of the static release executable: small static builds of zstd, OpenSSL and libcurl
# from Debian's source packages (cached in the build tree, so only the first configure pays for
# them) over Debian's static zlib and brotli decoder, toml++ and {fmt} compiled into the program instead of their shared libraries, and static
# linking with sections that no code reaches dropped and symbols stripped.

# Builds the static library NAME into build/static-NAME with SCRIPT (given its work directory, its
# prefix and ARGN) unless that prefix already holds a build of the same script over the same
# inputs; sets kelto_NAME_prefix and kelto_NAME_key, which names what that build came from.
function(kelto_static_dependency name script)
  set(prefix ${CMAKE_BINARY_DIR}/static-${name})
  file(SHA256 ${CMAKE_CURRENT_SOURCE_DIR}/cmake/${script} key)
  string(SHA256 key "${key};${ARGN}")
  set(stamp ${prefix}/built-from)
  set(built "")
  if(EXISTS ${stamp})
    file(READ ${stamp} built)
  endif()
  if(NOT built STREQUAL key)
    message(STATUS "Building the static ${name} (once per build tree)")
    file(REMOVE_RECURSE ${prefix})
    execute_process(
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cmake/${script}
        ${CMAKE_BINARY_DIR}/static-${name}-build ${prefix} ${ARGN}
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "The static ${name} build failed (scripts/setup --release installs what it needs)")
    endif()
    file(WRITE ${stamp} ${key})
  endif()
  set(kelto_${name}_prefix ${prefix} PARENT_SCOPE)
  set(kelto_${name}_key ${key} PARENT_SCOPE)
endfunction()

kelto_static_dependency(zstd build_static_zstd.sh)
kelto_static_dependency(openssl build_static_openssl.sh)
# The prefixes' keys are passed so that a changed OpenSSL or zstd build rebuilds libcurl too.
kelto_static_dependency(curl build_static_curl.sh ${kelto_openssl_prefix} ${kelto_zstd_prefix}
  ${kelto_openssl_key} ${kelto_zstd_key})

add_library(kelto_static_zstd STATIC IMPORTED)
set_target_properties(kelto_static_zstd PROPERTIES
  IMPORTED_LOCATION ${kelto_zstd_prefix}/lib/libzstd.a
  INTERFACE_INCLUDE_DIRECTORIES ${kelto_zstd_prefix}/include)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${kelto_openssl_prefix}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${kelto_openssl_prefix}/include
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${kelto_openssl_prefix}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# The decoders libcurl's gzip, deflate and brotli codings use: Debian's own static archives.
find_library(kelto_static_zlib libz.a REQUIRED)
find_library(kelto_static_brotlidec libbrotlidec.a REQUIRED)
find_library(kelto_static_brotlicommon libbrotlicommon.a REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${kelto_curl_prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${kelto_curl_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;kelto_static_zstd;${kelto_static_brotlidec};${kelto_static_brotlicommon};${kelto_static_zlib};Threads::Threads")

# Debian ships toml++ as a shared library; its header can hold the implementation instead.
find_path(kelto_toml_include toml++/toml.h REQUIRED)
add_library(kelto_toml_header_only INTERFACE)
target_include_directories(kelto_toml_header_only INTERFACE ${kelto_toml_include})
target_compile_definitions(kelto_toml_header_only INTERFACE TOML_HEADER_ONLY=1)

add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static -s -Wl,--gc-sections -Wl,--eh-frame-hdr
  -Wl,--wrap=__register_frame_info -Wl,--wrap=__deregister_frame_info)
set(kelto_release_sources ${CMAKE_CURRENT_SOURCE_DIR}/cmake/static_unwind.cpp)
