#!/bin/sh
# Runs in the test device: starts the fetch servers on the loopback, then
# runs "$@" and exits with its status.
#   TFTP  tftpd-hpa on port 69, root /srv/tftp (the device has the loopback
#         only; tftpd-hpa cannot resolve a loopback-only -a address)
#   FTP   pyftpdlib on 127.0.0.1:21, root /srv/ftp, user $FTP_USER / $FTP_PASS
#   HTTP  nginx on 127.0.0.1:80, HTTPS on 127.0.0.1:443 (certificate of the
#         test CA), root /srv/www
# The share (/mnt/share) carries tftp/, ftp/, www/, server.pem, server.key,
# ca.pem and nginx.conf. With TRUST_TEST_CA=1 the test CA joins the device's
# trusted certificates before "$@" runs.
set -e
S=/mnt/share
: >/var/log/update.log
mkdir -p /srv
for d in tftp ftp www; do
	rm -rf "/srv/$d"
	cp -r "$S/$d" "/srv/$d"
done
chmod -R a+rX /srv
in.tftpd -L -s /srv/tftp &
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p 21 -d /srv/ftp -u "$FTP_USER" -P "$FTP_PASS" >/tmp/ftpd.log 2>&1 &
nginx -c "$S/nginx.conf" &
/usr/bin/python3 - <<'PY'
import socket, time
deadline = time.time() + 30
for port in (21, 80, 443):
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.time() > deadline:
                raise SystemExit(f"server on port {port} did not start")
            time.sleep(0.1)
PY
if [ "$TRUST_TEST_CA" = 1 ]; then
	cat "$S/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
fi
set +e
"$@"
