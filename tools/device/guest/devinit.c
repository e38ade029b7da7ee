/*
 * devinit: the init process of one test-device scenario.
 *
 *   devinit [--root DIR] [--cmdline FILE] [--record FILE] [--timeout SEC]
 *           -- COMMAND [ARG...]
 *
 * The outer process unshares a mount and a PID namespace and forks the
 * scenario's PID 1.  PID 1 mounts a fresh /proc inside DIR, binds FILE over
 * /proc/cmdline, changes root into DIR and runs COMMAND.  It reaps every
 * process of the namespace (orphans included).  SIGTERM (what `kill -TERM 1`,
 * busybox `reboot` and the update tool's reboot send) is taken as a reboot
 * request: it is written to the record file, every process of the scenario
 * is ended and PID 1 returns.
 *
 * Exit status: the command's own status, 128+N when it was ended by signal
 * N, 124 on time-out.  The outer process writes one line to the record file
 * describing how the scenario ended ("exit N", "reboot", "timeout",
 * "reboot-syscall N").
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_reboot;
static volatile sig_atomic_t g_timeout;
static int g_record_fd = -1;
static pid_t g_inner;

static void record(const char *text)
{
	if (g_record_fd >= 0) {
		ssize_t n = write(g_record_fd, text, strlen(text));
		(void)n;
	}
}

static void on_outer_signal(int sig)
{
	if (sig == SIGALRM)
		g_timeout = 1;
	if (g_inner > 0)
		kill(g_inner, SIGKILL);
}

static void die(const char *what)
{
	fprintf(stderr, "devinit: %s: %s\n", what, strerror(errno));
	_exit(125);
}

static int status_code(int st)
{
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return 125;
}

/* Ends every other process of the namespace: SIGTERM, a grace period, then
 * SIGKILL; reaps them all. */
static void end_all(void)
{
	struct timespec pause = {0, 20 * 1000 * 1000};
	int i;

	kill(-1, SIGTERM);
	kill(-1, SIGCONT);
	for (i = 0; i < 100; i++) {
		while (waitpid(-1, NULL, WNOHANG) > 0)
			;
		if (kill(-1, 0) < 0 && errno == ESRCH)
			return;
		nanosleep(&pause, NULL);
	}
	kill(-1, SIGKILL);
	while (waitpid(-1, NULL, 0) > 0 || errno == EINTR)
		;
}

static int run_pid1(const char *root, const char *cmdline, char **argv)
{
	sigset_t set, old;
	pid_t child;
	int code = 0, done = 0;

	if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) < 0)
		die("make mounts private");
	if (root) {
		char path[4096];

		snprintf(path, sizeof path, "%s/proc", root);
		mkdir(path, 0555);
		if (mount("proc", path, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) < 0)
			die("mount /proc");
		if (cmdline) {
			snprintf(path, sizeof path, "%s/proc/cmdline", root);
			if (mount(cmdline, path, NULL, MS_BIND, NULL) < 0)
				die("bind /proc/cmdline");
		}
		if (chroot(root) < 0)
			die("chroot");
		if (chdir("/") < 0)
			die("chdir /");
	} else {
		if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) < 0)
			die("mount /proc");
		if (cmdline && mount(cmdline, "/proc/cmdline", NULL, MS_BIND, NULL) < 0)
			die("bind /proc/cmdline");
	}

	/* SIGTERM and SIGCHLD are taken synchronously: no request can slip in
	 * between a check and a wait. */
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGCHLD);
	sigprocmask(SIG_BLOCK, &set, &old);
	child = fork();
	if (child < 0)
		die("fork");
	if (child == 0) {
		sigprocmask(SIG_SETMASK, &old, NULL);
		if (g_record_fd >= 0)
			close(g_record_fd);
		setsid();
		execvp(argv[0], argv);
		fprintf(stderr, "devinit: cannot run %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}

	while (!done && !g_reboot) {
		int st, sig = sigwaitinfo(&set, NULL);
		pid_t pid;

		if (sig == SIGTERM) {
			g_reboot = 1;
			record("reboot-requested\n");
		}
		while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
			if (pid == child) {
				code = status_code(st);
				done = 1;
			}
		}
	}
	sigprocmask(SIG_SETMASK, &old, NULL);
	/* Orphans may still run (daemons, servers); the scenario is over
	 * once its command has ended or a reboot was requested. */
	end_all();
	if (!done) {
		int st;

		if (waitpid(child, &st, 0) == child)
			code = status_code(st);
		else
			code = 128 + SIGTERM;
	}
	return code;
}

int main(int argc, char **argv)
{
	const char *root = NULL, *cmdline = NULL, *recfile = NULL;
	unsigned timeout = 0;
	int i, st;
	char line[64];
	struct sigaction sa;

	for (i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--") ) {
			i++;
			break;
		} else if (!strcmp(argv[i], "--root") && i + 1 < argc) {
			root = argv[++i];
		} else if (!strcmp(argv[i], "--cmdline") && i + 1 < argc) {
			cmdline = argv[++i];
		} else if (!strcmp(argv[i], "--record") && i + 1 < argc) {
			recfile = argv[++i];
		} else if (!strcmp(argv[i], "--timeout") && i + 1 < argc) {
			timeout = (unsigned)strtoul(argv[++i], NULL, 10);
		} else {
			fprintf(stderr, "usage: devinit [--root DIR] [--cmdline FILE] "
				"[--record FILE] [--timeout SEC] -- COMMAND...\n");
			return 125;
		}
	}
	if (i >= argc) {
		fprintf(stderr, "devinit: no command\n");
		return 125;
	}
	if (recfile) {
		g_record_fd = open(recfile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		if (g_record_fd < 0)
			die(recfile);
	}
	if (unshare(CLONE_NEWNS | CLONE_NEWPID) < 0)
		die("unshare");

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_outer_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);

	g_inner = fork();
	if (g_inner < 0)
		die("fork");
	if (g_inner == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		signal(SIGALRM, SIG_DFL);
		signal(SIGINT, SIG_DFL);
		_exit(run_pid1(root, cmdline, argv + i));
	}
	if (timeout)
		alarm(timeout);
	while (waitpid(g_inner, &st, 0) < 0) {
		if (errno != EINTR)
			die("waitpid");
	}
	if (g_timeout) {
		record("timeout\n");
		return 124;
	}
	if (WIFSIGNALED(st) && (WTERMSIG(st) == SIGHUP || WTERMSIG(st) == SIGINT)) {
		/* reboot(2) inside a PID namespace ends its init with SIGHUP
		 * (restart) or SIGINT (halt, power off). */
		snprintf(line, sizeof line, "reboot-syscall %d\n", WTERMSIG(st));
		record(line);
		return 128 + WTERMSIG(st);
	}
	snprintf(line, sizeof line, "exit %d\n", status_code(st));
	record(line);
	return status_code(st);
}
