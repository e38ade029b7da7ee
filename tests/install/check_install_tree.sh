#!/bin/sh
# Installs a build tree into an empty root (DESTDIR) and checks that the tree
# is exactly the documented device layout.
#
#   check_install_tree.sh BUILD_DIR [--prefix P] [--links] [--trust-dir DIR]
#                         [--fwpack | --fwpack-only] [--machine NAME] [--root DIR]
#
# Always bin/update and its manual page share/man/man8/update.8;
# --links: bin/flashcp and bin/flash_eraseall are links to update;
# --trust-dir: that directory exists and is empty; --fwpack: bin/fwpack and
# share/man/man1/fwpack.1 are there; --fwpack-only: they are all there is (a
# host build with UPDATE_FWPACK_ONLY);
# --machine: the tool's ELF machine as readelf names it ("ARM");
# --root: check a tree that the caller installed there itself (its build
# system's own install step) instead of running cmake --install.
set -u
build=$1
shift
prefix=/usr links=0 trust= fwpack=0 tool=1 machine= root=
while [ $# -gt 0 ]; do
	case $1 in
	--prefix) prefix=$2; shift ;;
	--links) links=1 ;;
	--trust-dir) trust=$2; shift ;;
	--fwpack) fwpack=1 ;;
	--fwpack-only) fwpack=1 tool=0 ;;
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
man=${prefix#/}/share/man
expected=$(
	if [ "$tool" = 1 ]; then
		echo "f $bin/update"
		echo "f $man/man8/update.8"
	fi
	if [ "$links" = 1 ]; then
		echo "l $bin/flashcp"
		echo "l $bin/flash_eraseall"
	fi
	[ -n "$trust" ] && { t=${trust#/}; echo "d ${t%/}"; }
	if [ "$fwpack" = 1 ]; then
		echo "f $bin/fwpack"
		echo "f $man/man1/fwpack.1"
	fi
)
expected=$(printf '%s\n' "$expected" | sort)
actual=$(find "$root" -mindepth 1 \( -type f -o -type l -o \( -type d -empty \) \) -printf '%y %P\n' | sort)
if [ "$actual" != "$expected" ]; then
	echo "expected:"; printf '%s\n' "$expected"
	echo "installed:"; printf '%s\n' "$actual"
	fail "the installed tree differs"
fi

if [ "$tool" = 1 ]; then
	[ -x "$root/$bin/update" ] || fail "$bin/update is not executable"
	exe=$bin/update
else
	exe=$bin/fwpack
fi
[ "$fwpack" = 0 ] || [ -x "$root/$bin/fwpack" ] || fail "$bin/fwpack is not executable"
for page in $(printf '%s\n' "$expected" | sed -n 's|^f \(.*/man/man[0-9]/.*\)|\1|p'); do
	grep -q '^\.TH ' "$root/$page" || fail "$page is no manual page"
done
if [ "$links" = 1 ]; then
	for l in flashcp flash_eraseall; do
		[ "$(readlink "$root/$bin/$l")" = update ] || fail "$bin/$l does not link to update"
	done
fi
if [ -n "$machine" ]; then
	m=$(readelf -h "$root/$exe" | sed -n 's/^ *Machine: *//p')
	[ "$m" = "$machine" ] || fail "$exe is built for '$m', not '$machine'"
fi
[ "$own_root" = 1 ] || true
echo "check_install_tree: $(printf '%s\n' "$expected" | wc -l) entries as documented under $prefix"
