# The operator's hosts are deployment values: every URL of the launcher is built from them.
# Each is "host" or "host:port" (port 443 when none is given). The defaults are the production
# placeholders; tests and the sandbox point them at loopback servers.
set(PKV_WEB_HOST "www.pellwickoskaval.example" CACHE STRING "Account API, mirror-list API, download page")
set(PKV_DOWNLOAD_HOST "download.pellwickoskaval.example" CACHE STRING "Launcher update information, appcast, last mirror-list source")
set(PKV_CDN_HOST "cdn.pellwickoskaval.example" CACHE STRING "Patch manifest and plain-text mirror list")
set(PKV_SITE_HOST "pellwickoskaval.example" CACHE STRING "News page and its site-relative links")
set(PKV_STATUS_HOST "status.pellwickoskaval.example" CACHE STRING "Service-status page")
set(PKV_EXTRA_CA_FILE "" CACHE FILEPATH "PEM file whose certificates every TLS connection trusts besides the system roots")
