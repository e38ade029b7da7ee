################################################################################
#
# nvr-update
#
################################################################################

NVR_UPDATE_VERSION = 2.01
# The tree that holds this BR2_EXTERNAL folder (packaging/buildroot); set
# NVR_UPDATE_OVERRIDE_SRCDIR, or a SITE of your own, for another checkout.
NVR_UPDATE_SITE = $(realpath $(BR2_EXTERNAL_NVR_UPDATE_PATH)/../..)
NVR_UPDATE_SITE_METHOD = local
NVR_UPDATE_LICENSE = Proprietary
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
# libcurl and its mbed TLS libraries are linked in.
ifeq ($(BR2_STATIC_LIBS),y)
NVR_UPDATE_CONF_OPTS += \
	-DUPDATE_STATIC=ON -DUPDATE_CURL_RUNTIME_LOAD=OFF \
	-DUPDATE_CURL_EXTRA_LIBS="mbedtls;mbedx509;mbedcrypto"
endif

$(eval $(cmake-package))
