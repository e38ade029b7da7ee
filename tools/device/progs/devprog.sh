# Shared part of the test device's programs (sourced, busybox sh).
#
# Every call is recorded under /var/testdevice/calls/N/ (N counts from 1):
#   prog    the program's name
#   argv    its arguments, one per line
#   time    /proc/uptime when it started
#   files/  copies of the files it was given (loadtools, flash_tool)
#   status  its exit status
#
# Control files in /etc/testdevice/ make a program misbehave:
#   fail.PROG   "N [STATUS]": the next N calls fail with STATUS (default 1);
#               "always [STATUS]": every call fails
#   fail.PROG@DEV  the same for the calls that write DEV (nandwrite: mtd6)
#   delay.PROG  seconds to wait before doing anything
#   corrupt.PROG  "N" or "always": the next N calls (or every call) write
#               one wrong byte and still exit 0 (nandwrite; see devprog_due)
BB=/usr/lib/testdevice/bin/busybox
MTDBIN=/usr/lib/testdevice/bin
REC=/var/testdevice
CTLDIR=/etc/testdevice

devprog_begin() {
	DEVPROG=$1
	shift
	n=1
	$BB mkdir -p "$REC/calls"
	while ! $BB mkdir "$REC/calls/$n" 2>/dev/null; do
		n=$((n + 1))
	done
	CALL="$REC/calls/$n"
	echo "$DEVPROG" >"$CALL/prog"
	: >"$CALL/argv"
	for a in "$@"; do
		printf '%s\n' "$a" >>"$CALL/argv"
	done
	read -r up _ </proc/uptime
	echo "$up" >"$CALL/time"
	if [ -f "$CTLDIR/delay.$DEVPROG" ]; then
		$BB sleep "$($BB cat "$CTLDIR/delay.$DEVPROG")"
	fi
	devprog_fail "$CTLDIR/fail.$DEVPROG"
}

# devprog_fail FILE: fail this call as the control file FILE says
# ("N [STATUS]" or "always [STATUS]").
devprog_fail() {
	[ -f "$1" ] || return 0
	read -r left code <"$1"
	code=${code:-1}
	case "$left" in
	always)
		echo "$DEVPROG: failing as told" >&2
		devprog_end "$code"
		;;
	*[!0-9]* | "") ;;
	*)
		if [ "$left" -gt 0 ]; then
			echo "$((left - 1)) $code" >"$1"
			echo "$DEVPROG: failing as told" >&2
			devprog_end "$code"
		fi
		;;
	esac
}

# devprog_due NAME: true when the control file NAME.PROG ("N" or "always")
# applies to this call; a count is taken down by one.
devprog_due() {
	f="$CTLDIR/$1.$DEVPROG"
	[ -f "$f" ] || return 1
	read -r left _ <"$f"
	case "$left" in
	always) return 0 ;;
	*[!0-9]* | "") return 1 ;;
	esac
	[ "$left" -gt 0 ] || return 1
	echo "$((left - 1))" >"$f"
	return 0
}

# devprog_keep FILE: keep a copy of a file the program was given.
devprog_keep() {
	$BB mkdir -p "$CALL/files"
	[ -f "$1" ] && $BB cp "$1" "$CALL/files/${1##*/}"
}

# devprog_end STATUS: record the status and leave with it.
devprog_end() {
	echo "$1" >"$CALL/status"
	exit "$1"
}

# devprog_run COMMAND...: run a command, record its status and leave with it.
devprog_run() {
	"$@"
	devprog_end $?
}

devprog_usage() {
	echo "$DEVPROG: $*" >&2
	devprog_end 1
}
