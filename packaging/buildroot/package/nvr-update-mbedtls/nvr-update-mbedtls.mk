################################################################################
#
# nvr-update-mbedtls
#
################################################################################

# mbed TLS for the build host's fwpack (host-nvr-update): Buildroot's mbedtls
# package has no host variant. The crypto library only, static, from the
# same release archive as the target's.
NVR_UPDATE_MBEDTLS_VERSION = 3.6.6
NVR_UPDATE_MBEDTLS_SITE = https://github.com/Mbed-TLS/mbedtls/releases/download/mbedtls-$(NVR_UPDATE_MBEDTLS_VERSION)
NVR_UPDATE_MBEDTLS_SOURCE = mbedtls-$(NVR_UPDATE_MBEDTLS_VERSION).tar.bz2
NVR_UPDATE_MBEDTLS_DL_SUBDIR = mbedtls
NVR_UPDATE_MBEDTLS_LICENSE = Apache-2.0 or GPL-2.0+
NVR_UPDATE_MBEDTLS_LICENSE_FILES = LICENSE
HOST_NVR_UPDATE_MBEDTLS_CONF_OPTS = \
	-DENABLE_PROGRAMS=OFF \
	-DENABLE_TESTING=OFF \
	-DMBEDTLS_FATAL_WARNINGS=OFF \
	-DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
	-DUSE_STATIC_MBEDTLS_LIBRARY=ON

$(eval $(host-cmake-package))
