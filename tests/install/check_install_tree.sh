#!/bin/sh
# Installs a build tree into an empty root (DESTDIR) and checks that the tree
# is exactly the documented device layout.
#
#   check_install_tree.sh BUILD_DIR [--prefix P] [--links] [--trust-dir DIR]
#                         [--fwpack] [--machine NAME] [--root DIR]
#
# --links: bin/flashcp and bin/flash_eraseall are links to update;
# --trust-dir: that directory exists and is empty; --fwpack: bin/fwpack is
# there; --machine: the tool's ELF machine as readelf names it ("ARM");
# --root: check a tree that the caller installed there itself (its build
# system's own install step) instead of running cmake --install.
set -u
build=$1
shift
prefix=/usr links=0 trust= fwpack=0 machine= root=
while [ $# -gt 0 ]; do
	case $1 in
	--prefix) prefix=$2; shift ;;
	--links) links=1 ;;
	--trust-dir) trust=$2; shift ;;
	--fwpack) fwpack=1 ;;
	--machine) machine=$2; shift ;;
	--root) root=$2; shift ;;
	*) echo "check_install_tree: unknown option $1" >&2; exit 2 ;;
	esac
	shift
done

fail() {
	echo "check_install_tree: FAIL: $*" >&2
	exit 1
}

own_root=0
if [ -z "$root" ]; then
	root=$(mktemp -d "${TMPDIR:-/tmp}/install-tree.XXXXXX") || exit 1
	own_root=1
	trap 'rm -rf "$root"' EXIT
	DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$root.log" 2>&1 ||
		{ cat "$root.log"; rm -f "$root.log"; fail "cmake --install"; }
	rm -f "$root.log"
fi

bin=${prefix#/}/bin
expected=$(
	echo "f $bin/update"
	if [ "$links" = 1 ]; then
		echo "l $bin/flashcp"
		echo "l $bin/flash_eraseall"
	fi
	[ -n "$trust" ] && { t=${trust#/}; echo "d ${t%/}"; }
	[ "$fwpack" = 1 ] && echo "f $bin/fwpack"
)
expected=$(printf '%s\n' "$expected" | sort)
actual=$(find "$root" -mindepth 1 \( -type f -o -type l -o \( -type d -empty \) \) -printf '%y %P\n' | sort)
if [ "$actual" != "$expected" ]; then
	echo "expected:"; printf '%s\n' "$expected"
	echo "installed:"; printf '%s\n' "$actual"
	fail "the installed tree differs"
fi

[ -x "$root/$bin/update" ] || fail "$bin/update is not executable"
if [ "$links" = 1 ]; then
	for l in flashcp flash_eraseall; do
		[ "$(readlink "$root/$bin/$l")" = update ] || fail "$bin/$l does not link to update"
	done
fi
if [ -n "$machine" ]; then
	m=$(readelf -h "$root/$bin/update" | sed -n 's/^ *Machine: *//p')
	[ "$m" = "$machine" ] || fail "$bin/update is built for '$m', not '$machine'"
fi
[ "$own_root" = 1 ] || true
echo "check_install_tree: $(printf '%s\n' "$expected" | wc -l) entries as documented under $prefix"
