################################################################################
#
# nvr-update
#
################################################################################

# The release of the checkout, as its CMakeLists.txt names it in project().
NVR_UPDATE_VERSION = 2.01
# The tree that holds this BR2_EXTERNAL folder (packaging/buildroot); set
# NVR_UPDATE_OVERRIDE_SRCDIR, or a SITE of your own, for another checkout.
NVR_UPDATE_SITE = $(realpath $(BR2_EXTERNAL_NVR_UPDATE_PATH)/../..)
NVR_UPDATE_SITE_METHOD = local
# The local site is synced into the build directory: leave out the
# checkout's own build trees (build/, build-armhf/, ... at the top) and
# anything in .gitignore's places.
NVR_UPDATE_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = \
	--exclude='/build*/' --exclude='/.cache/' --exclude='__pycache__/'
NVR_UPDATE_LICENSE = Proprietary
NVR_UPDATE_LICENSE_FILES = LICENSE
NVR_UPDATE_REDISTRIBUTE = NO
NVR_UPDATE_DEPENDENCIES = libcurl mbedtls mxml host-pkgconf

# A newer compiler than the project's own may warn anew: warnings stay
# warnings here. BUILD_TESTING=OFF, which the cmake-package infrastructure
# passes, leaves the unit tests and their dependencies out.
NVR_UPDATE_CONF_OPTS = \
	-DUPDATE_WERROR=OFF \
	-DUPDATE_BOARD_ID=$(BR2_PACKAGE_NVR_UPDATE_BOARD_ID) \
	-DUPDATE_FTP_PASSWORD="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_FTP_PASSWORD))" \
	-DUPDATE_TRUST_DIR="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_TRUST_DIR))" \
	-DUPDATE_REQUIRE_SIGNATURE=$(if $(BR2_PACKAGE_NVR_UPDATE_REQUIRE_SIGNATURE),ON,OFF) \
	-DUPDATE_MIN_VERSION_FILE="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_MIN_VERSION_FILE))" \
	-DUPDATE_RECOVERY_VAR="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_RECOVERY_VAR))" \
	-DUPDATE_INSTALL_TRUST_DIR=$(if $(BR2_PACKAGE_NVR_UPDATE_INSTALL_TRUST_DIR),ON,OFF) \
	-DUPDATE_INSTALL_APPLET_LINKS=$(if $(BR2_PACKAGE_NVR_UPDATE_APPLET_LINKS),ON,OFF) \
	$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_EXTRA_CONF_OPTS))

# A static system has no libcurl.so to load when the first download starts:
# libcurl is linked in, with the libraries its pkg-config file names for a
# static link (the TLS library, zlib, c-ares, nghttp2, ... as it was built),
# read when the package is configured.
ifeq ($(BR2_STATIC_LIBS),y)
NVR_UPDATE_CONF_OPTS += \
	-DUPDATE_STATIC=ON -DUPDATE_CURL_RUNTIME_LOAD=OFF \
	-DUPDATE_CURL_EXTRA_LIBS="$(subst $(space),;,$(strip \
		$(shell $(PKG_CONFIG_HOST_BINARY) --static --libs-only-l libcurl)))"
endif

# The build host's package tool alone: fwpack, for a post-image script that
# makes Program.bin.
HOST_NVR_UPDATE_DEPENDENCIES = host-nvr-update-mbedtls
HOST_NVR_UPDATE_CONF_OPTS = -DUPDATE_WERROR=OFF -DUPDATE_FWPACK_ONLY=ON

$(eval $(cmake-package))
$(eval $(host-cmake-package))
