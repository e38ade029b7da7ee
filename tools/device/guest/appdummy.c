/*
 * Stand-in for the device's application processes (daemon, core): installed
 * under each of those names, it waits until it is signalled.  It writes one
 * line to the device records when it starts so that a scenario can tell the
 * application was running.
 */
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	char line[128];
	int fd;

	(void)argc;
	fd = open("/var/testdevice/apps.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd >= 0) {
		int n = snprintf(line, sizeof line, "%s started pid %d\n", basename(argv[0]), (int)getpid());
		if (write(fd, line, (size_t)n) < 0)
			perror("apps.log");
		close(fd);
	}
	for (;;)
		pause();
}
