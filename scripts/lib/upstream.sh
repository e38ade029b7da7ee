# Upstream sources of mbed TLS 3.6 LTS and Mini-XML 4, and their builds, for
# scripts/build-device and scripts/test-libs (sourced by bash after
# cache_root is set).
#
# The sources are git checkouts of a release tag kept in the build cache (no
# download happens here):
#
#   git clone --branch v3.6.6 --recurse-submodules \
#       https://github.com/Mbed-TLS/mbedtls "$cache_root/mbedtls-3.6"
#   git clone --branch v4.0.5 https://github.com/michaelrsweet/mxml "$cache_root/mxml-4"
#
# mbed TLS's library Makefile wants its "framework" submodule (the scripts of
# its generated files must exist, even though the release carries the files);
# any v3.6.x tag and any v4.x tag serve.  UPDATE_MBEDTLS_SRC and
# UPDATE_MXML_SRC name other checkouts.

MBEDTLS_SRC=${UPDATE_MBEDTLS_SRC:-$cache_root/mbedtls-3.6}
MXML_SRC=${UPDATE_MXML_SRC:-$cache_root/mxml-4}
MBEDTLS_CLONE="git clone --branch v3.6.6 --recurse-submodules https://github.com/Mbed-TLS/mbedtls $MBEDTLS_SRC"
MXML_CLONE="git clone --branch v4.0.5 https://github.com/michaelrsweet/mxml $MXML_SRC"

# mbedtls_src_version: the version of the mbed TLS source in MBEDTLS_SRC
# ("3.6.6"); fails unless it is a 3.6 release with its framework submodule.
mbedtls_src_version() {
	local v
	v=$(sed -n 's/^#define MBEDTLS_VERSION_STRING *"\([0-9.]*\)".*/\1/p' \
		"$MBEDTLS_SRC/include/mbedtls/build_info.h" 2>/dev/null)
	case "$v" in 3.6.*) ;; *) return 1 ;; esac
	[ -f "$MBEDTLS_SRC/framework/exported.make" ] || return 1
	echo "$v"
}

# mxml_src_version: the version of the Mini-XML source in MXML_SRC ("4.0.5");
# fails unless it is a 4.x release.
mxml_src_version() {
	local v
	v=$(sed -n 's/^AC_INIT(\[Mini-XML\], *\[\([0-9.]*\)\].*/\1/p' "$MXML_SRC/configure.ac" 2>/dev/null)
	case "$v" in 4.*) ;; *) return 1 ;; esac
	echo "$v"
}

# src_id DIR: what tells one checkout of a version from another (its commit,
# and whether it holds local changes).
src_id() {
	git -C "$1" rev-parse HEAD 2>/dev/null || echo "no-git"
	git -C "$1" status --porcelain --untracked-files=no 2>/dev/null | sha256sum | cut -c1-12
}

# build_mbedtls_src DEST CC AR CFLAGS [tls12]: mbed TLS's three static
# libraries and headers from MBEDTLS_SRC, built in a scratch copy and
# installed into DEST (include/, lib/).  With "tls12" the TLS 1.3 code is
# left out of the configuration (the headers installed carry the same
# configuration as the libraries).
build_mbedtls_src() {
	local dest=$1 cc=$2 ar=$3 cflags=$4 tls=${5:-} work
	work=$(mktemp -d "$cache_root/mbedtls-build.XXXXXX") || return 1
	(
		set -e
		cd "$MBEDTLS_SRC"
		tar -c --exclude=.git --exclude=./tests --exclude=./programs --exclude=./docs \
			--exclude=./framework/tests --exclude=./framework/data_files . | tar -x -C "$work"
		cd "$work"
		# "make static" writes a seed file into tests/.
		mkdir -p tests
		if [ "$tls" = tls12 ]; then
			python3 scripts/config.py unset MBEDTLS_SSL_PROTO_TLS1_3
			python3 scripts/config.py unset MBEDTLS_SSL_TLS1_3_COMPATIBILITY_MODE
		fi
		make -C library -j"${jobs:-2}" static CC="$cc" AR="$ar" CFLAGS="$cflags" >make.log 2>&1 ||
			{ tail -40 make.log; exit 1; }
		mkdir -p "$dest.new/lib"
		cp library/libmbedtls.a library/libmbedx509.a library/libmbedcrypto.a "$dest.new/lib/"
		cp -a include "$dest.new/"
		rm -rf "$dest"
		mv "$dest.new" "$dest"
	)
	local rc=$?
	rm -rf "$work"
	return $rc
}

# build_mxml_src DEST: Mini-XML's static library for this machine from
# MXML_SRC, built in a scratch copy and installed into DEST (include/libmxml4,
# lib/libmxml4.a, lib/pkgconfig/mxml4.pc).
build_mxml_src() {
	local dest=$1 work
	work=$(mktemp -d "$cache_root/mxml-build.XXXXXX") || return 1
	(
		set -e
		cd "$MXML_SRC"
		tar -c --exclude=.git . | tar -x -C "$work"
		cd "$work"
		./configure --prefix="$dest.new" --disable-shared >configure.log 2>&1 || { tail -20 configure.log; exit 1; }
		make -j"${jobs:-2}" >make.log 2>&1 || { tail -40 make.log; exit 1; }
		make install >install.log 2>&1 || { tail -20 install.log; exit 1; }
		# The package configuration names the prefix it was built for.
		sed -i "s|$dest.new|$dest|g" "$dest.new/lib/pkgconfig/mxml4.pc"
		rm -rf "$dest"
		mv "$dest.new" "$dest"
	)
	local rc=$?
	rm -rf "$work"
	return $rc
}
