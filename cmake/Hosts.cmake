# SPDX-License-Identifier: Apache-2.0
# The operator's hosts are deployment values: every URL of the launcher is built from them.
# Each is "host" or "host:port" (port 443 when none is given). The defaults are the production
# placeholders; tests and the sandbox point them at loopback servers.
set(PKV_WEB_HOST "www.pellwickoskaval.example" CACHE STRING "Account API, mirror-list API, download page")
set(PKV_DOWNLOAD_HOST "download.pellwickoskaval.example" CACHE STRING "Launcher update information, appcast, last mirror-list source")
set(PKV_CDN_HOST "cdn.pellwickoskaval.example" CACHE STRING "Patch manifest and plain-text mirror list")
set(PKV_SITE_HOST "pellwickoskaval.example" CACHE STRING "News page and its site-relative links")
set(PKV_STATUS_HOST "status.pellwickoskaval.example" CACHE STRING "Service-status page")
set(PKV_EXTRA_CA_FILE "" CACHE FILEPATH "PEM file whose certificates every TLS connection trusts besides the system roots")

# Signed releases. The launcher and pellwick-patch accept a patch manifest only with a signed release
# document beside it (patchmanifest.txt.sig) signed by one of these Ed25519 public keys; more than one
# lets the operator roll a key over. Each key is the base64 line between the armour lines of its PEM
# form (`openssl pkey -in release-key.pem -pubout`), keys separated by ";". Empty: the document is never
# fetched and releases are not checked.
set(PKV_RELEASE_KEYS "" CACHE STRING "Ed25519 public keys that sign releases (base64 of each PEM public key, ';'-separated); empty: releases are not checked")
# The sandbox preset's signing key: made here when missing (openssl genpkey), in the build's sandbox
# state, so that no private key is ever committed; its public key joins the release keys of the build.
set(PKV_SANDBOX_RELEASE_KEY "" CACHE FILEPATH "Sandbox builds: an Ed25519 private key (PEM), made when missing; its public key is added to PKV_RELEASE_KEYS")

# pkv_sandbox_public_key(KEY_FILE OUT_VAR): the base64 public key of the Ed25519 private key KEY_FILE,
# which is made first when it is missing (the sandbox's signing key; also the end-to-end tests').
function(pkv_sandbox_public_key key_file out_var)
  find_program(PKV_OPENSSL_PROGRAM openssl)
  if(NOT PKV_OPENSSL_PROGRAM)
    message(FATAL_ERROR "The sandbox's release key needs the openssl program (scripts/install-deps installs it)")
  endif()
  if(NOT EXISTS "${key_file}")
    get_filename_component(key_dir "${key_file}" DIRECTORY)
    file(MAKE_DIRECTORY "${key_dir}")
    execute_process(COMMAND ${PKV_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out "${key_file}"
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "making the sandbox's release key ${key_file} failed: ${err}")
    endif()
    message(STATUS "Made the sandbox's release key ${key_file}")
  endif()
  execute_process(COMMAND ${PKV_OPENSSL_PROGRAM} pkey -in "${key_file}" -pubout
                  RESULT_VARIABLE rc OUTPUT_VARIABLE pem ERROR_VARIABLE err)
  string(REGEX MATCH "MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=" public_key "${pem}")
  if(NOT rc EQUAL 0 OR NOT public_key)
    message(FATAL_ERROR "${key_file} is not an Ed25519 private key: ${err}")
  endif()
  set(${out_var} ${public_key} PARENT_SCOPE)
endfunction()

set(pkv_release_keys ${PKV_RELEASE_KEYS})
if(PKV_SANDBOX_RELEASE_KEY)
  pkv_sandbox_public_key("${PKV_SANDBOX_RELEASE_KEY}" pkv_sandbox_public)
  list(APPEND pkv_release_keys ${pkv_sandbox_public})
endif()
foreach(pkv_key IN LISTS pkv_release_keys)
  string(LENGTH "${pkv_key}" pkv_key_length)
  if(NOT pkv_key MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=$" OR NOT pkv_key_length EQUAL 60)
    message(FATAL_ERROR "PKV_RELEASE_KEYS: \"${pkv_key}\" is not an Ed25519 public key: give the base64 line of "
                        "`openssl pkey -in KEY -pubout` (MCowBQYDK2VwAyEA followed by 44 characters)")
  endif()
endforeach()
list(REMOVE_DUPLICATES pkv_release_keys)
# One text for BuildConfig.h: the keys separated by ";".
string(JOIN ";" PKV_RELEASE_KEYS_TEXT ${pkv_release_keys})
