SUMMARY = "Firmware update tool of the network video recorder"
DESCRIPTION = "Fetches a firmware package (local, TFTP, FTP, HTTP, HTTPS), \
checks it and writes its images into the flash partitions: /usr/bin/update."
LICENSE = "CLOSED"

# Where the project's sources come from: set NVR_UPDATE_SRC_URI (and
# SRCREV) in a configuration or bbappend of your own, or build a checkout in
# place with externalsrc: INHERIT += "externalsrc" and
# EXTERNALSRC:pn-nvr-update = "/path/to/the/checkout".
NVR_UPDATE_SRC_URI ??= "git://git.example.invalid/nvr/update.git;protocol=https;branch=main"
SRC_URI = "${NVR_UPDATE_SRC_URI}"
SRCREV ??= "${AUTOREV}"
PV = "2.01+git${SRCPV}"
S = "${WORKDIR}/git"

# HTTPS goes through libcurl: give curl mbed TLS as its TLS library
# (PACKAGECONFIG:pn-curl = "mbedtls ..."), which the package signature check
# uses as well.
DEPENDS = "curl mbedtls mxml"
inherit cmake pkgconfig

# The board's build settings.
NVR_UPDATE_BOARD_ID ??= "0"
NVR_UPDATE_FTP_PASSWORD ??= "kelpo"
NVR_UPDATE_TRUST_DIR ??= "${sysconfdir}/update/keys/"
NVR_UPDATE_MIN_VERSION_FILE ??= "${sysconfdir}/update/minimum-version"
NVR_UPDATE_RECOVERY_VAR ??= "recovery_status"

PACKAGECONFIG ??= ""
# /usr/bin/flashcp and /usr/bin/flash_eraseall as links to update, for an
# image without mtd-utils' own programs.
PACKAGECONFIG[applet-links] = "-DUPDATE_INSTALL_APPLET_LINKS=ON,-DUPDATE_INSTALL_APPLET_LINKS=OFF"
# The trust directory, created empty (the keys come from another recipe).
# Signatures mandatory: no key in the trust directory refuses every package.
PACKAGECONFIG[require-signature] = "-DUPDATE_REQUIRE_SIGNATURE=ON,-DUPDATE_REQUIRE_SIGNATURE=OFF"
PACKAGECONFIG[trust-dir] = "-DUPDATE_INSTALL_TRUST_DIR=ON,-DUPDATE_INSTALL_TRUST_DIR=OFF"
# libcurl linked rather than loaded when the first download starts.
PACKAGECONFIG[link-curl] = "-DUPDATE_CURL_RUNTIME_LOAD=OFF,-DUPDATE_CURL_RUNTIME_LOAD=ON"

# A newer compiler than the project's own may warn anew: warnings stay
# warnings here; the unit tests and their dependencies stay out.
EXTRA_OECMAKE = " \
    -DBUILD_TESTING=OFF \
    -DUPDATE_WERROR=OFF \
    -DUPDATE_BOARD_ID=${NVR_UPDATE_BOARD_ID} \
    -DUPDATE_FTP_PASSWORD='${NVR_UPDATE_FTP_PASSWORD}' \
    -DUPDATE_TRUST_DIR=${NVR_UPDATE_TRUST_DIR} \
    -DUPDATE_MIN_VERSION_FILE=${NVR_UPDATE_MIN_VERSION_FILE} \
    -DUPDATE_RECOVERY_VAR=${NVR_UPDATE_RECOVERY_VAR} \
"

# Loaded by its soname when the first download starts (unless link-curl).
RDEPENDS:${PN} += "${@bb.utils.contains('PACKAGECONFIG', 'link-curl', '', 'libcurl', d)}"
FILES:${PN} += "${NVR_UPDATE_TRUST_DIR}"
