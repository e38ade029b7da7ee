# Shared set-up helpers of scripts/test, scripts/device and scripts/demo
# (sourced by bash).  Installs what is missing with apt-get; a second run
# finds everything in place and installs nothing.

export DEBIAN_FRONTEND=noninteractive

# Debian packages each part needs.
PKGS_BUILD="build-essential cmake googletest libgtest-dev libgmock-dev libbenchmark-dev \
libcurl4-openssl-dev libmxml-dev libmbedtls-dev openssl pkg-config"
PKGS_DEVICE="qemu-system-x86 mtd-utils linux-headers-amd64 build-essential python3 kmod"
PKGS_TEST="python3-pytest python3-pytest-xdist unzip zip procps psmisc"
# The fuzz targets: Debian 12's clang with its libFuzzer and sanitizer runtimes.
FUZZ_LLVM_VERSION=14
FUZZ_CC=clang-$FUZZ_LLVM_VERSION
FUZZ_CXX=clang++-$FUZZ_LLVM_VERSION
PKGS_FUZZ="clang-$FUZZ_LLVM_VERSION libclang-rt-$FUZZ_LLVM_VERSION-dev llvm-$FUZZ_LLVM_VERSION"
PKGS_SERVERS="tftpd-hpa nginx python3-pyftpdlib openssl ca-certificates"
# The armhf build and its unit tests under qemu-arm (needs need_armhf_arch).
PKGS_ARMHF="g++-arm-linux-gnueabihf qemu-user libstdc++6:armhf libcurl4-openssl-dev:armhf libmxml-dev:armhf \
libgtest-dev:armhf libgmock-dev:armhf libmbedtls-dev:armhf"
# The armhf test device (scripts/device --arch armhf): the emulator, the C
# cross compiler for its module and helpers, mmdebstrap for its root file
# system; the kernel, headers and root packages are downloaded as armhf
# (needs the armhf architecture, need_armhf_arch).
PKGS_DEVICE_ARMHF="qemu-system-arm gcc-arm-linux-gnueabihf mmdebstrap"

_setup_apt_updated=
_setup_log=${TMPDIR:-/tmp}/update-setup-apt.log
_pkg_installed() {
	dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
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

# need_armhf_arch: lets dpkg install armhf packages next to the host's.
need_armhf_arch() {
	dpkg --print-foreign-architectures | grep -qx armhf && return 0
	echo "setup: adding the armhf architecture" >&2
	dpkg --add-architecture armhf || return 1
	_setup_apt_updated=
}

# register_qemu_arm: makes the kernel run ARM (EABI, 32-bit) executables
# through qemu-arm, so that a program under qemu-arm can start another one.
# Without systemd nothing registers the handler at boot; an existing
# registration of that name is kept.
register_qemu_arm() {
	local dir=/proc/sys/fs/binfmt_misc qemu
	qemu=$(command -v qemu-arm) || { echo "setup: no qemu-arm" >&2; return 1; }
	if [ ! -e "$dir/register" ]; then
		mount -t binfmt_misc binfmt_misc "$dir" || return 1
	fi
	if [ -e "$dir/qemu-arm" ]; then
		grep -qx enabled "$dir/qemu-arm" && return 0
		echo 1 >"$dir/qemu-arm" || return 1
		return 0
	fi
	# ELF header of a 32-bit little-endian ARM executable or shared object
	# (e_type 2 or 3), the magic and mask of QEMU's own binfmt table. The
	# kernel decodes the \x escapes; F opens the interpreter now.
	printf '%s' ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
		>"$dir/register"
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
