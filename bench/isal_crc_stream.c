/* Peer of `fwpack verify`: streams a package's payload (from offset 4096)
 * through ISA-L's crc32_ieee with one page-aligned 256 KiB buffer and prints
 * the CRC-32/MPEG-2 in decimal. */
#include <fcntl.h>
#include <isa-l/crc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    enum { kBuf = 256 * 1024 };
    void *buf = NULL;
    int fd = argc == 2 ? open(argv[1], O_RDONLY) : -1;
    if (fd < 0 || posix_memalign(&buf, 4096, kBuf) != 0 || lseek(fd, 4096, SEEK_SET) != 4096) return 2;
    unsigned crc = 0; /* ~0xFFFFFFFF: crc32_ieee inverts on entry and exit */
    ssize_t n;
    while ((n = read(fd, buf, kBuf)) > 0) crc = crc32_ieee(crc, buf, (uint64_t)n);
    if (n < 0) return 2;
    printf("%u\n", ~crc);
    return 0;
}
