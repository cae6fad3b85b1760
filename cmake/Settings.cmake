# Build-time settings of the client. The defaults point at the local control-server simulator
# and its demo key material in tools/devserver/keys, so a fresh checkout needs no secret.
set(NOLVARA_API_BASE_URL "https://localhost:8443" CACHE STRING "Control server base URL")
set(NOLVARA_CDN_FRONT_URL "https://localhost:8444" CACHE STRING "CDN front URL of the sealed route")
set(NOLVARA_FALLBACK_IP "127.0.0.1" CACHE STRING "Control server fallback IPv4 address")
set(NOLVARA_CERT_PIN "sha256/jBgACEb8KSOs2hKoSZc4i/rWCct7ocwCTvEzUbky4OU=" CACHE STRING
    "Base64 SHA-256 of the control server's SubjectPublicKeyInfo")
set(NOLVARA_ENVELOPE_PUBLIC_KEY "2ljcDVPlhYmP0squ0Mrl16D1UdQhYAZABl7n8OYVchI=" CACHE STRING
    "Base64 X25519 public key of the sealed route")
set(NOLVARA_UPDATE_PUBLIC_KEY "ygjc38Gy0ApFegsGVQZD/Re5Ujs8iTOOgqja2U70lpY=" CACHE STRING
    "Base64 Ed25519 public key that signs updates")
set(NOLVARA_PROBE_HOST "www.cloudflare.com" CACHE STRING "Host of the tunnel probe URL")
set(NOLVARA_WHOAMI_NAME "whoami.akamai.net" CACHE STRING
    "DNS name whose A answer names the asking resolver (Akamai answers with the asking address)")
set(NOLVARA_ENVELOPE_LABEL "nolvara-envelope1" CACHE STRING "17-character envelope label (HKDF info)")
set(NOLVARA_UPDATE_LABEL "nolvara-update1" CACHE STRING "15-character update-signature label")
set(NOLVARA_DEVICE_ID_PREFIX "nolvara-dev1:" CACHE STRING "13-character prefix of the device identifier")

foreach(pair "NOLVARA_ENVELOPE_LABEL;17" "NOLVARA_UPDATE_LABEL;15" "NOLVARA_DEVICE_ID_PREFIX;13")
    list(GET pair 0 var)
    list(GET pair 1 len)
    string(LENGTH "${${var}}" actual)
    if(NOT actual EQUAL len)
        message(FATAL_ERROR "${var} must be ${len} characters long, is ${actual}")
    endif()
endforeach()

set(NOLVARA_VERSION "${PROJECT_VERSION}")
set(NOLVARA_BUILD_NUMBER 21 CACHE STRING "Build number compared by the update check")
set(NOLVARA_DEVSERVER_KEYS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tools/devserver/keys")
