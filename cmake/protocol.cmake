# The discovery protocol as every program that speaks it needs it: the sealing,
# the wire formats, the record and its share-name rule, the settings that hold
# the key, the IPv4 parse, and AES-256 with the target system's backend. The
# agent, the router daemon, the emulator, the fuzz target and the benchmarks
# link it.
set(SHELVAR_PROTOCOL_SOURCES
    ${CMAKE_SOURCE_DIR}/src/discovery/packet_cipher.cpp
    ${CMAKE_SOURCE_DIR}/src/discovery/wire.cpp
    ${CMAKE_SOURCE_DIR}/src/discovery/router_info.cpp
    ${CMAKE_SOURCE_DIR}/src/settings/settings.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/ipv4.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/aes.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/crypto.cpp
    ${CMAKE_SOURCE_DIR}/src/discovery/pairing_code.cpp
    ${CMAKE_SOURCE_DIR}/src/discovery/paired_wire.cpp)
if(WIN32)
  list(APPEND SHELVAR_PROTOCOL_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/win32/aes_bcrypt.cpp
       ${CMAKE_SOURCE_DIR}/src/platform/win32/crypto_bcrypt.cpp)
else()
  list(APPEND SHELVAR_PROTOCOL_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/posix/aes_openssl.cpp
       ${CMAKE_SOURCE_DIR}/src/platform/posix/crypto_openssl.cpp)
endif()

# shelvar_protocol_library(NAME): the library under NAME. The build's own copy
# is shelvar_protocol; the fuzz target and the benchmarks build theirs from the
# same list with their own compiler flags (coverage, no sanitizers).
function(shelvar_protocol_library name)
  add_library(${name} STATIC ${SHELVAR_PROTOCOL_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${SHELVAR_WARNINGS})
  target_compile_definitions(${name} PRIVATE
      SHELVAR_PACKET_KEY="${SHELVAR_PACKET_KEY}"
      SHELVAR_DEFAULT_ROUTER_IPADDR="${SHELVAR_DEFAULT_ROUTER_IPADDR}")
  if(WIN32)
    target_link_libraries(${name} PUBLIC bcrypt)
  else()
    find_package(OpenSSL REQUIRED)
    target_link_libraries(${name} PUBLIC OpenSSL::Crypto)
  endif()
endfunction()
