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

set(pkv_release_keys ${PKV_RELEASE_KEYS})
if(PKV_SANDBOX_RELEASE_KEY)
  find_program(PKV_OPENSSL_PROGRAM openssl)
  if(NOT PKV_OPENSSL_PROGRAM)
    message(FATAL_ERROR "PKV_SANDBOX_RELEASE_KEY needs the openssl program (scripts/install-deps installs it)")
  endif()
  if(NOT EXISTS "${PKV_SANDBOX_RELEASE_KEY}")
    get_filename_component(pkv_key_dir "${PKV_SANDBOX_RELEASE_KEY}" DIRECTORY)
    file(MAKE_DIRECTORY "${pkv_key_dir}")
    execute_process(COMMAND ${PKV_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out "${PKV_SANDBOX_RELEASE_KEY}"
                    RESULT_VARIABLE pkv_rc ERROR_VARIABLE pkv_err)
    if(NOT pkv_rc EQUAL 0)
      message(FATAL_ERROR "making the sandbox's release key ${PKV_SANDBOX_RELEASE_KEY} failed: ${pkv_err}")
    endif()
    message(STATUS "Made the sandbox's release key ${PKV_SANDBOX_RELEASE_KEY}")
  endif()
  execute_process(COMMAND ${PKV_OPENSSL_PROGRAM} pkey -in "${PKV_SANDBOX_RELEASE_KEY}" -pubout
                  RESULT_VARIABLE pkv_rc OUTPUT_VARIABLE pkv_pem ERROR_VARIABLE pkv_err)
  string(REGEX MATCH "MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=" pkv_sandbox_public "${pkv_pem}")
  if(NOT pkv_rc EQUAL 0 OR NOT pkv_sandbox_public)
    message(FATAL_ERROR "${PKV_SANDBOX_RELEASE_KEY} is not an Ed25519 private key: ${pkv_err}")
  endif()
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
