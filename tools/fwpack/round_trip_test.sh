#!/bin/sh
# Round trip of the package tool: a board 0 package verifies; a flipped
# payload byte, a wrong crcSum and the broken-package options make it fail;
# signing changes only the signature block and verifies with the key only.
set -eu
FWPACK=$1
WORK=$(mktemp -d /tmp/fwpack_round_trip.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_verify() {  # expected status, package, [verify options]
    want=$1 pkg=$2; shift 2
    status=0
    "$FWPACK" verify "$@" "$pkg" >verify.out 2>&1 || status=$?
    [ "$status" = "$want" ] || { cat verify.out >&2; fail "verify $* $pkg gave $status, expected $want"; }
}

head -c 300000 /dev/urandom >uImage
head -c 700000 /dev/urandom >program.img
head -c 5000 /dev/urandom >update
# The tool image here is random bytes: create packs it only as a test package.
status=0; "$FWPACK" create -o refused.bin --board 0 --image update=update >refused.out 2>&1 || status=$?
[ "$status" != 0 ] && grep -q 'update image update is no ELF executable; the packaged tool must run on armhf' refused.out ||
    { cat refused.out >&2; fail "a tool image that is no executable was packed"; }
export FWPACK_ANY_TOOL=1
printf 'PK-not-really-a-zip' >custom.zip

create() {  # output, extra options
    out=$1; shift
    "$FWPACK" create -o "$out" --board 0 --inner INNER-1 --second S --pub R0116P01 \
        --compat 'DVR-A$DVR-B' --image uImage=uImage --image program=program.img \
        --image update=update --image oem=custom.zip "$@" >create.out
}

create good.bin
expect_verify 0 good.bin
size=$(wc -c <good.bin)
[ "$size" -eq $((4096 + 300000 + 700000 + 5000 + 19)) ] || fail "good.bin has $size bytes"

# The header is not covered, every payload byte is.
cp good.bin header_flip.bin
printf 'X' | dd of=header_flip.bin bs=1 seek=3000 conv=notrunc 2>/dev/null
expect_verify 0 header_flip.bin
for at in 4096 500000 $((size - 1)); do
    cp good.bin flip.bin
    byte=$(dd if=flip.bin bs=1 skip="$at" count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
    printf "\\$(printf '%03o' $(( (byte + 1) % 256 )))" | dd of=flip.bin bs=1 seek="$at" conv=notrunc 2>/dev/null
    expect_verify 1 flip.bin
done

# Members land at board 0's slots: kernel 3, program 4, tool 8, archive 10.
"$FWPACK" info good.bin >info.out
grep -q '^descriptors:    11 in the file of 11 counted' info.out || fail "descriptor count"
grep -Eq '^ +3 +300000 +4096 .*uImage \[uImage\]' info.out || fail "kernel slot"
grep -Eq '^ +4 +700000 +304096 .*program.img \[program\]' info.out || fail "program slot"
grep -Eq '^ +8 +5000 +1004096 .*\[update\]' info.out || fail "tool slot"
grep -Eq '^ +10 +19 +1009096 .*\[oem\]' info.out || fail "archive slot"
grep -q 'matches crcSum' info.out || fail "info CRC"
grep -q '^update tool:    not an ELF executable$' info.out || fail "info tool architecture"
"$FWPACK" verify good.bin >verify.out 2>verify.err
[ "$(cat verify.out)" = "good.bin: update tool not an ELF executable
good.bin: OK" ] || fail "verify prints $(cat verify.out)"
grep -q 'sub image count' verify.err || fail "the reader's messages belong on standard error"

# A board id no layout has: every command that reads a layout says so and exits 2.
for cmd in "info --board 77 good.bin" "verify --board 77 good.bin" "extract --board 77 good.bin" \
           "create -o unknown.bin --board 77 --image uImage=uImage"; do
    status=0
    # shellcheck disable=SC2086
    "$FWPACK" $cmd >board.out 2>&1 || status=$?
    [ "$status" = 2 ] && [ "$(cat board.out)" = "fwpack: no flash layout for board id 77" ] ||
        { cat board.out >&2; fail "$cmd gave $status"; }
done
[ ! -e unknown.bin ] || fail "create wrote a package for an unknown board"

# Broken on purpose.
create badcrc.bin --bad-crc;             expect_verify 1 badcrc.bin
create hexcrc.bin --crc-text 0x1F;       expect_verify 1 hexcrc.bin
create short.bin --truncate 600000;      expect_verify 1 short.bin
create tiny.bin --truncate 2048;         expect_verify 1 tiny.bin
create zero.bin --count 0;               expect_verify 1 zero.bin
create huge.bin --count 4294967295;      expect_verify 1 huge.bin
create pastend.bin --past-end 4;         expect_verify 1 pastend.bin
# The tool reads a million descriptors from wherever the file has bytes:
# member data read as descriptors points past the end.
create many.bin --count 1000000;         expect_verify 1 many.bin

# A name that fills its 128 bytes without a NUL (the header is not covered by
# the CRC, so only the name is wrong).
cp good.bin noname.bin
head -c 128 /dev/zero | tr '\000' 'N' | dd of=noname.bin bs=1 seek=$((2052 + 3 * 144)) conv=notrunc 2>/dev/null
expect_verify 1 noname.bin
grep -q 'the name at slot 3 is not terminated in its 128 bytes' verify.out || fail "unterminated name"

# A fifteenth descriptor lies in the payload and is covered by the CRC.
head -c 1234 /dev/urandom >slot14
create slot14.bin --slot 14=slot14
expect_verify 0 slot14.bin
"$FWPACK" info slot14.bin >info14.out
grep -Eq '^ +14 +1234 +' info14.out || fail "slot 14 descriptor"
cp slot14.bin slot14_flip.bin
printf 'Z' | dd of=slot14_flip.bin bs=1 seek=4100 conv=notrunc 2>/dev/null
expect_verify 1 slot14_flip.bin

# A description file gives the same package as the options.
cat >desc.txt <<'DESC'
# board 0 test package
board 0
inner INNER-1
second S
pub R0116P01
compat DVR-A$DVR-B
image uImage=uImage
image program=program.img
image update=update
image oem=custom.zip
DESC
"$FWPACK" create -o desc.bin --desc desc.txt >/dev/null
cmp -s desc.bin good.bin || fail "description file package differs"

# Kinds the board has no slot for are refused.
if "$FWPACK" create -o no.bin --board 0 --image tvconfig=uImage 2>/dev/null; then fail "tvconfig on board 0"; fi
if "$FWPACK" create -o no.bin --board 1 --image update=update 2>/dev/null; then fail "tool on board 1"; fi
# Taken apart again: each member into a file named after its kind.
"$FWPACK" extract good.bin -o parts >extract.out
cmp -s parts/uImage uImage || fail "extracted uImage"
cmp -s parts/program program.img || fail "extracted program"
cmp -s parts/update update || fail "extracted update"
cmp -s parts/oem custom.zip || fail "extracted oem"
[ -x parts/update ] || fail "the extracted tool is not executable"
[ "$(ls parts | wc -l)" -eq 4 ] || fail "extract wrote $(ls parts | tr '\n' ' ')"
grep -q '^parts/program: 700000 bytes from slot 4, offset 304096 (program.img)$' extract.out || fail "extract report"
# The members put back together give the same payload.
"$FWPACK" create -o again.bin --board 0 --inner INNER-1 --second S --pub R0116P01 --compat 'DVR-A$DVR-B' \
    --image uImage=parts/uImage --image program=parts/program --image update=parts/update \
    --image oem=parts/oem >/dev/null
[ "$(sed -n 's/.*payload CRC: *\([0-9]*\).*/\1/p' info.out)" = \
  "$("$FWPACK" info again.bin | sed -n 's/.*payload CRC: *\([0-9]*\).*/\1/p')" ] || fail "payload of the re-made package"
expect_verify 0 again.bin

# Named kinds only; a member at a slot no kind names is slotN.
"$FWPACK" extract slot14.bin -o some program slaveuboot >/dev/null 2>&1 && fail "slaveuboot on board 0"
"$FWPACK" extract slot14.bin -o some program >/dev/null
[ "$(ls some)" = program ] || fail "named kind extract wrote $(ls some | tr '\n' ' ')"
"$FWPACK" extract slot14.bin -o all14 >/dev/null
cmp -s all14/slot14 slot14 || fail "slot 14 member"
status=0; "$FWPACK" extract good.bin -o none tvconfig >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "a kind the board lacks gave $status"
status=0; "$FWPACK" extract good.bin -o none bogus >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "an unknown kind gave $status"
status=0; "$FWPACK" extract short.bin -o cut >/dev/null 2>cut.err || status=$?
[ "$status" = 1 ] && grep -q 'runs past the end of the file' cut.err || fail "extract of a cut package"
# An output name that is a symbolic link is not followed out of the directory.
mkdir trap && ln -s "$WORK/outside" trap/uImage
status=0; "$FWPACK" extract good.bin -o trap uImage >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] && [ ! -e outside ] || fail "extract followed a symbolic link"

# The header and every descriptor as JSON, strings escaped, control bytes too.
weird=$(printf 'we"ird\\name\001')
cp uImage "$weird"
"$FWPACK" create -o weird.bin --board 0 --pub 'R0116P01' --compat 'A"B$C' --image "uImage=$weird" >/dev/null
"$FWPACK" info --json weird.bin >weird.json 2>weird.err
grep -q 'sub image count' weird.err || fail "the reader's messages belong on standard error"
python3 - weird.json <<'PY' || fail "info --json"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["header"]["public_version"] == "R0116P01", d["header"]
assert d["header"]["compatible"] == 'A"B$C', d["header"]
assert d["header"]["count"] == len(d["descriptors"]) == 11, d["header"]
k = d["descriptors"][3]
assert k["name"] == 'we"ird\\name\x01' and k["kinds"] == ["uImage"] and k["length"] == 300000, k
assert d["descriptors"][10]["absent"] and d["descriptors"][10]["kinds"] == ["oem"]
assert d["payload_crc"] == d["header"]["crc_sum"] and d["crc_matches"] is True, d
PY
"$FWPACK" info --json badcrc.bin 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d["crc_matches"] is False and d["payload_crc"] + 1 == d["header"]["crc_sum"], d' || fail "info --json, bad CRC"
"$FWPACK" info --json zero.bin 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d["descriptors"] is None and d["header"]["count"] == 0, d' || fail "info --json, no table"

# Every command answers --help with its own usage.
for cmd in create sign info verify extract locate; do
    "$FWPACK" "$cmd" --help >help.out || fail "$cmd --help"
    grep -q "^  fwpack $cmd " help.out || fail "$cmd --help printed $(cat help.out)"
done
# The top-level help: every command's usage line, then its notes under its
# name (info's among them, and no two commands' notes run together).
"$FWPACK" --help >help.out || fail "--help"
for cmd in create sign info verify extract locate; do
    grep -q "^  fwpack $cmd " help.out || fail "--help lacks the usage of $cmd"
    grep -q "^$cmd:\$" help.out || fail "--help lacks the notes of $cmd: $(cat help.out)"
done
grep -q "^prints the header, every descriptor" help.out || fail "--help lacks info's description"
# check is there where fwpack is built with the tool's libraries.
headings=7
if grep -q "^  fwpack check " help.out; then
    grep -q "^check:\$" help.out || fail "--help lacks the notes of check"
    headings=8
fi
[ "$(grep -c '^[a-z]*:$' help.out)" = $headings ] || fail "--help has $(grep -c '^[a-z]*:$' help.out) headings, not usage and each command's"

# Signatures, with keys as the makers make them.
for k in maker other; do
    openssl ecparam -name prime256v1 -genkey -noout -out $k.key 2>/dev/null
    openssl ec -in $k.key -pubout -out $k.pem 2>/dev/null
done
cp good.bin signed.bin
"$FWPACK" sign --key maker.key signed.bin >sign.out
create signed2.bin --sign-key maker.key
cmp -s signed.bin signed2.bin || fail "create --sign-key differs from create then sign"
cmp -l good.bin signed.bin | awk '$1 < 1921 || $1 > 2048 { bad = 1 } END { exit bad }' ||
    fail "signing changed bytes outside 1920..2047"
expect_verify 0 signed.bin
expect_verify 0 signed.bin --pubkey maker.pem
expect_verify 1 signed.bin --pubkey other.pem
expect_verify 1 good.bin --pubkey maker.pem
fp=$(openssl ec -in maker.key -pubout -outform DER 2>/dev/null | sha256sum | cut -c1-16)
"$FWPACK" info signed.bin | grep -q "^signature:      signed by key $fp (ECDSA P-256" || fail "info fingerprint"
"$FWPACK" info good.bin | grep -q '^signature:      unsigned$' || fail "info unsigned"
"$FWPACK" info --json signed.bin 2>/dev/null | python3 -c '
import json, sys
assert json.load(sys.stdin)["signature"].startswith("signed by key '"$fp"'")' || fail "info --json signature"
cp signed.bin signed_flip.bin
printf 'X' | dd of=signed_flip.bin bs=1 seek=3000 conv=notrunc 2>/dev/null
expect_verify 0 signed_flip.bin
expect_verify 1 signed_flip.bin --pubkey maker.pem
# A PKCS#8 key signs as well as a SEC1 one.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p8.key 2>/dev/null
openssl pkey -in p8.key -pubout -out p8.pem 2>/dev/null
cp good.bin p8.bin
"$FWPACK" sign --key p8.key p8.bin >/dev/null
expect_verify 0 p8.bin --pubkey p8.pem

echo "fwpack round trip passed"
