SUMMARY = "Firmware update tool of the network video recorder"
DESCRIPTION = "Fetches a firmware package (local, TFTP, FTP, HTTP, HTTPS), \
checks it and writes its images into the flash partitions: /usr/bin/update. \
The native variant builds the package tool fwpack alone."
LICENSE = "CLOSED"

# Where the release's sources come from: nothing is fetched until you say so.
# Either the repository and the commit of the release tag (v2.01), in
# local.conf, a distro configuration or a bbappend of your own (both serve
# nvr-update and nvr-update-native):
#   NVR_UPDATE_SRC_URI = "git://git.example.invalid/nvr/update.git;protocol=https;branch=main"
#   NVR_UPDATE_SRCREV = "<the commit of v2.01>"
# or a checkout built in place with externalsrc:
#   INHERIT += "externalsrc"
#   EXTERNALSRC:pn-nvr-update = "/path/to/the/checkout"
#   EXTERNALSRC:pn-nvr-update-native = "/path/to/the/checkout"
# Until then the recipe is skipped with that reason, and every other recipe
# parses as before. A fixed commit, never AUTOREV: the recipe is release v2.01.
NVR_UPDATE_SRC_URI ??= ""
NVR_UPDATE_SRCREV ??= ""
SRCREV = "${NVR_UPDATE_SRCREV}"
# The checkout goes to BP under the unpack directory on every series (the
# default of whinlatter's fetcher); on scarthgap that is WORKDIR, which has
# no UNPACKDIR yet. S is then where each series puts it.
SRC_URI = "${@'${NVR_UPDATE_SRC_URI};destsuffix=${BP}' if d.getVar('NVR_UPDATE_SRC_URI') else ''}"
S = "${@d.getVar('UNPACKDIR') or d.getVar('WORKDIR')}/${BP}"

python () {
    if d.getVar('EXTERNALSRC'):
        return
    tag = 'v' + d.getVar('PV')
    if not d.getVar('NVR_UPDATE_SRC_URI'):
        raise bb.parse.SkipRecipe("no sources configured: set NVR_UPDATE_SRC_URI and NVR_UPDATE_SRCREV "
                                  "(the commit of tag %s), or EXTERNALSRC:pn-%s to a checkout "
                                  "(packaging/README.md)" % (tag, d.getVar('PN')))
    if not d.getVar('NVR_UPDATE_SRCREV'):
        raise bb.parse.SkipRecipe("NVR_UPDATE_SRC_URI is set but NVR_UPDATE_SRCREV is not: set it to "
                                  "the commit of tag %s" % tag)
}

# HTTPS goes through libcurl: give curl mbed TLS as its TLS library
# (PACKAGECONFIG:pn-curl = "mbedtls ..."), which the package signature check
# uses as well.
DEPENDS = "curl mbedtls libmxml"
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
# Signatures mandatory: no key in the trust directory refuses every package.
PACKAGECONFIG[require-signature] = "-DUPDATE_REQUIRE_SIGNATURE=ON,-DUPDATE_REQUIRE_SIGNATURE=OFF"
# The trust directory, created empty (the keys come from another recipe).
PACKAGECONFIG[trust-dir] = "-DUPDATE_INSTALL_TRUST_DIR=ON,-DUPDATE_INSTALL_TRUST_DIR=OFF"
# libcurl linked rather than loaded when the first download starts.
PACKAGECONFIG[link-curl] = "-DUPDATE_CURL_RUNTIME_LOAD=OFF,-DUPDATE_CURL_RUNTIME_LOAD=ON"
# The board keeps images in UBI volumes: ubiupdatevol and the other ubi tools
# of mtd-utils-ubifs come along (mtd-utils' PACKAGECONFIG "ubifs", its default).
PACKAGECONFIG[ubi] = ",,,mtd-utils-ubifs"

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

# The tool writes NAND with mtd-utils' nandwrite; libcurl is loaded by its soname when the first download starts
# (unless link-curl). TFTP and FTP go through busybox's tftp and ftpget
# (recipes-core/busybox turns ftpget on).
RDEPENDS:${PN}:append:class-target = " mtd-utils ${@bb.utils.contains('PACKAGECONFIG', 'link-curl', '', 'libcurl', d)}"
# The trust directory is a path of the device, outside the prefix: the
# package owns it (empty) when the recipe creates it.
FILES:${PN} += "${@bb.utils.contains('PACKAGECONFIG', 'trust-dir', d.getVar('NVR_UPDATE_TRUST_DIR').rstrip('/'), '', d)}"

# The build host's variant: the package tool fwpack alone (mbed TLS only), for
# an image recipe that makes Program.bin: DEPENDS += "nvr-update-native".
BBCLASSEXTEND = "native"
DEPENDS:class-native = "mbedtls-native"
EXTRA_OECMAKE:class-native = "-DBUILD_TESTING=OFF -DUPDATE_WERROR=OFF -DUPDATE_FWPACK_ONLY=ON"
PACKAGECONFIG:class-native = ""
