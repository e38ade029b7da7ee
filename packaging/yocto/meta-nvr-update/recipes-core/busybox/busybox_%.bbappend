# The update tool fetches packages over TFTP and FTP with busybox's tftp and
# ftpget; openembedded-core's busybox configuration leaves ftpget out.
# NVR_UPDATE_BUSYBOX_APPLETS = "0" leaves busybox as it is (an image whose
# busybox configuration of its own has them).
FILESEXTRAPATHS:prepend := "${THISDIR}/files:"
NVR_UPDATE_BUSYBOX_APPLETS ??= "1"
SRC_URI += "${@'file://nvr-update.cfg' if d.getVar('NVR_UPDATE_BUSYBOX_APPLETS') == '1' else ''}"
