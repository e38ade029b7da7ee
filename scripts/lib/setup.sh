# Shared set-up helpers of scripts/test, scripts/device and scripts/demo
# (sourced by bash).  Installs what is missing with apt-get; a second run
# finds everything in place and installs nothing.

export DEBIAN_FRONTEND=noninteractive

# Debian packages each part needs.
PKGS_BUILD="build-essential cmake googletest libgtest-dev libgmock-dev libbenchmark-dev \
libcurl4-openssl-dev libmxml-dev libmbedtls-dev openssl pkg-config"
PKGS_DEVICE="qemu-system-x86 mtd-utils linux-headers-amd64 build-essential python3 kmod"
PKGS_TEST="python3-pytest python3-pytest-xdist python3-jsonschema unzip zip procps psmisc libubootenv-tool"
# The fuzz targets: Debian 12's clang with its libFuzzer and sanitizer runtimes.
FUZZ_LLVM_VERSION=14
FUZZ_CC=clang-$FUZZ_LLVM_VERSION
FUZZ_CXX=clang++-$FUZZ_LLVM_VERSION
PKGS_FUZZ="clang-$FUZZ_LLVM_VERSION libclang-rt-$FUZZ_LLVM_VERSION-dev llvm-$FUZZ_LLVM_VERSION"
PKGS_SERVERS="tftpd-hpa nginx python3-pyftpdlib openssl ca-certificates"
# The armhf build and its unit tests under qemu-arm (needs need_armhf_arch).
PKGS_ARMHF="g++-arm-linux-gnueabihf qemu-user libstdc++6:armhf libcurl4-openssl-dev:armhf libmxml-dev:armhf \
libgtest-dev:armhf libgmock-dev:armhf libmbedtls-dev:armhf"
# The arm64 build for a 64-bit SoC and its unit tests under qemu-aarch64
# (needs need_foreign_arch arm64).
PKGS_AARCH64="g++-aarch64-linux-gnu qemu-user libstdc++6:arm64 libcurl4-openssl-dev:arm64 libmxml-dev:arm64 \
libgtest-dev:arm64 libgmock-dev:arm64 libmbedtls-dev:arm64"
# The armhf test device (scripts/device --arch armhf): the emulator, the C
# cross compiler for its module and helpers, mmdebstrap for its root file
# system; the kernel, headers and root packages are downloaded as armhf
# (needs the armhf architecture, need_armhf_arch).
PKGS_DEVICE_ARMHF="qemu-system-arm gcc-arm-linux-gnueabihf mmdebstrap"

_setup_apt_updated=
_setup_log=${TMPDIR:-/tmp}/update-setup-apt.log
# _pkg_installed PKG[:ARCH]: installed for ARCH (default the host's; an
# "all" package counts for every one). dpkg lists an unqualified name once
# for each architecture it has.
_pkg_installed() {
	local name=${1%%:*} arch=${1#*:}
	[ "$arch" = "$1" ] && arch=$(dpkg --print-architecture)
	dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
		grep -qE "^install ok installed ($arch|all)\$"
}

# need_packages PKG...: installs the packages that are not installed yet.
need_packages() {
	local missing=() p
	for p in "$@"; do
		_pkg_installed "$p" || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "setup: installing ${missing[*]}" >&2
	if [ -z "$_setup_apt_updated" ]; then
		apt-get -o DPkg::Lock::Timeout=600 update -q >"$_setup_log" 2>&1 ||
			{ cat "$_setup_log" >&2; return 1; }
		_setup_apt_updated=1
	fi
	apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" \
		>>"$_setup_log" 2>&1 || { tail -40 "$_setup_log" >&2; return 1; }
}

# need_foreign_arch ARCH: lets dpkg install ARCH packages next to the host's.
need_foreign_arch() {
	dpkg --print-foreign-architectures | grep -qx "$1" && return 0
	echo "setup: adding the $1 architecture" >&2
	dpkg --add-architecture "$1" || return 1
	_setup_apt_updated=
}

need_armhf_arch() { need_foreign_arch armhf; }

# register_qemu NAME MAGIC MASK: makes the kernel run the executables whose
# ELF header matches through qemu-NAME, so that a program under user-mode
# QEMU can start another one. Without systemd nothing registers the handler
# at boot; an existing registration of that name is kept.
register_qemu() {
	local dir=/proc/sys/fs/binfmt_misc qemu
	qemu=$(command -v "qemu-$1") || { echo "setup: no qemu-$1" >&2; return 1; }
	if [ ! -e "$dir/register" ]; then
		mount -t binfmt_misc binfmt_misc "$dir" || return 1
	fi
	if [ -e "$dir/qemu-$1" ]; then
		grep -qx enabled "$dir/qemu-$1" && return 0
		echo 1 >"$dir/qemu-$1" || return 1
		return 0
	fi
	# The kernel decodes the \x escapes; F opens the interpreter now.
	printf '%s' ":qemu-$1:M::$2:$3:$qemu:F" >"$dir/register"
}

# The ELF headers of an executable or shared object (e_type 2 or 3), as in
# QEMU's own binfmt table: 32-bit little-endian ARM, 64-bit AArch64.
register_qemu_arm() {
	register_qemu arm '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' \
		'\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
}
register_qemu_aarch64() {
	register_qemu aarch64 '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' \
		'\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
}

# Packages that install services must not leave them running on the host:
# the tests start their own copies inside the test device.
stop_host_services() {
	local s
	for s in nginx tftpd-hpa; do
		if [ -x "/etc/init.d/$s" ] && "/etc/init.d/$s" status >/dev/null 2>&1; then
			"/etc/init.d/$s" stop >/dev/null 2>&1 || true
		fi
	done
}
