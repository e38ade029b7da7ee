// SPDX-License-Identifier: GPL-2.0
/*
 * boardemu: the recorder board's own kernel interfaces, for the test device.
 *
 *   /proc/board_type, /proc/uboot_rev, /proc/nvram
 *       texts the scenario sets: a write at offset 0 replaces the text, a
 *       write further on appends to it; reads return it as it stands.
 *   /proc/rmc/test
 *       records what is written to it; reads return the record.
 *   /dev/hal_nvram
 *       request 0x40615 takes a 1088-byte record (64-byte name, 1024-byte
 *       value); every record received is kept, and the request answers 0,
 *       or -errno when told to fail.
 *   /proc/testdevice/hal_nvram_log   records received, back to back (binary)
 *   /proc/testdevice/hal_nvram_fail  errno the request answers with (0: none)
 *   /proc/testdevice/reset           any write clears the records and the
 *                                    failure setting
 */
#include <linux/compat.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#define HAL_NVRAM_SET 0x40615
#define NVRAM_NAME_LEN 64
#define NVRAM_VALUE_LEN 1024
#define NVRAM_RECORD_LEN (NVRAM_NAME_LEN + NVRAM_VALUE_LEN)
#define NVRAM_LOG_MAX 512

struct textbuf {
	char *data;
	size_t len;
	size_t cap;
};

static DEFINE_MUTEX(g_lock);
static struct textbuf g_board_type, g_uboot_rev, g_nvram, g_rmc, g_nvlog;
static int g_nvram_fail;

static struct textbuf *text_of(struct file *file)
{
	return pde_data(file_inode(file));
}

static void text_clear(struct textbuf *t)
{
	kvfree(t->data);
	t->data = NULL;
	t->len = 0;
	t->cap = 0;
}

static int text_reserve(struct textbuf *t, size_t need)
{
	char *n;
	size_t cap;

	if (need <= t->cap)
		return 0;
	cap = max_t(size_t, need, max_t(size_t, 2 * t->cap, 256));
	n = kvmalloc(cap, GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	if (t->len)
		memcpy(n, t->data, t->len);
	kvfree(t->data);
	t->data = n;
	t->cap = cap;
	return 0;
}

static ssize_t text_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct textbuf *t = text_of(file);
	ssize_t ret;

	mutex_lock(&g_lock);
	ret = simple_read_from_buffer(buf, count, ppos, t->data, t->len);
	mutex_unlock(&g_lock);
	return ret;
}

/* Set texts: offset 0 starts a new text, later offsets append. */
static ssize_t text_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct textbuf *t = text_of(file);
	size_t max = t == &g_nvram ? 1024 * 1024 : 64 * 1024;
	ssize_t ret;

	mutex_lock(&g_lock);
	if (*ppos == 0)
		t->len = 0;
	if (t->len + count > max) {
		ret = -ENOSPC;
		goto out;
	}
	ret = text_reserve(t, t->len + count);
	if (ret)
		goto out;
	if (copy_from_user(t->data + t->len, buf, count)) {
		ret = -EFAULT;
		goto out;
	}
	t->len += count;
	*ppos += count;
	ret = count;
out:
	mutex_unlock(&g_lock);
	return ret;
}

/* /proc/rmc/test: every write is appended to the record. */
static ssize_t rmc_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t ret;

	mutex_lock(&g_lock);
	if (g_rmc.len + count > 64 * 1024) {
		ret = -ENOSPC;
		goto out;
	}
	ret = text_reserve(&g_rmc, g_rmc.len + count);
	if (ret)
		goto out;
	if (copy_from_user(g_rmc.data + g_rmc.len, buf, count)) {
		ret = -EFAULT;
		goto out;
	}
	g_rmc.len += count;
	*ppos += count;
	ret = count;
out:
	mutex_unlock(&g_lock);
	return ret;
}

static ssize_t fail_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	char line[16];
	int n;

	mutex_lock(&g_lock);
	n = scnprintf(line, sizeof(line), "%d\n", g_nvram_fail);
	mutex_unlock(&g_lock);
	return simple_read_from_buffer(buf, count, ppos, line, n);
}

static ssize_t fail_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int value, ret;

	ret = kstrtoint_from_user(buf, count, 0, &value);
	if (ret)
		return ret;
	if (value < 0 || value > 4095)
		return -EINVAL;
	mutex_lock(&g_lock);
	g_nvram_fail = value;
	mutex_unlock(&g_lock);
	return count;
}

static ssize_t reset_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	mutex_lock(&g_lock);
	text_clear(&g_rmc);
	text_clear(&g_nvlog);
	g_nvram_fail = 0;
	mutex_unlock(&g_lock);
	return count;
}

static long hal_nvram_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long ret;

	if (cmd != HAL_NVRAM_SET)
		return -ENOTTY;
	mutex_lock(&g_lock);
	if (g_nvlog.len >= (size_t)NVRAM_LOG_MAX * NVRAM_RECORD_LEN) {
		ret = -ENOSPC;
		goto out;
	}
	ret = text_reserve(&g_nvlog, g_nvlog.len + NVRAM_RECORD_LEN);
	if (ret)
		goto out;
	if (copy_from_user(g_nvlog.data + g_nvlog.len, (void __user *)arg, NVRAM_RECORD_LEN)) {
		ret = -EFAULT;
		goto out;
	}
	g_nvlog.len += NVRAM_RECORD_LEN;
	ret = g_nvram_fail ? -g_nvram_fail : 0;
out:
	mutex_unlock(&g_lock);
	return ret;
}

static const struct proc_ops text_ops = {
	.proc_read = text_read,
	.proc_write = text_write,
	.proc_lseek = default_llseek,
};

static const struct proc_ops rmc_ops = {
	.proc_read = text_read,
	.proc_write = rmc_write,
	.proc_lseek = default_llseek,
};

static const struct proc_ops log_ops = {
	.proc_read = text_read,
	.proc_lseek = default_llseek,
};

static const struct proc_ops fail_ops = {
	.proc_read = fail_read,
	.proc_write = fail_write,
	.proc_lseek = default_llseek,
};

static const struct proc_ops reset_ops = {
	.proc_write = reset_write,
};

static const struct file_operations hal_nvram_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = hal_nvram_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice hal_nvram_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "hal_nvram",
	.fops = &hal_nvram_fops,
	.mode = 0666,
};

static struct proc_dir_entry *g_rmc_dir, *g_ctl_dir;

static void boardemu_remove_proc(void)
{
	remove_proc_entry("board_type", NULL);
	remove_proc_entry("uboot_rev", NULL);
	remove_proc_entry("nvram", NULL);
	proc_remove(g_rmc_dir);
	proc_remove(g_ctl_dir);
}

static int __init boardemu_init(void)
{
	int ret;

	g_rmc_dir = proc_mkdir("rmc", NULL);
	g_ctl_dir = proc_mkdir("testdevice", NULL);
	if (!g_rmc_dir || !g_ctl_dir ||
	    !proc_create_data("board_type", 0644, NULL, &text_ops, &g_board_type) ||
	    !proc_create_data("uboot_rev", 0644, NULL, &text_ops, &g_uboot_rev) ||
	    !proc_create_data("nvram", 0644, NULL, &text_ops, &g_nvram) ||
	    !proc_create_data("test", 0666, g_rmc_dir, &rmc_ops, &g_rmc) ||
	    !proc_create_data("hal_nvram_log", 0444, g_ctl_dir, &log_ops, &g_nvlog) ||
	    !proc_create("hal_nvram_fail", 0644, g_ctl_dir, &fail_ops) ||
	    !proc_create("reset", 0200, g_ctl_dir, &reset_ops)) {
		ret = -ENOMEM;
		goto fail;
	}
	ret = misc_register(&hal_nvram_dev);
	if (ret)
		goto fail;
	return 0;
fail:
	boardemu_remove_proc();
	return ret;
}

static void __exit boardemu_exit(void)
{
	misc_deregister(&hal_nvram_dev);
	boardemu_remove_proc();
	text_clear(&g_board_type);
	text_clear(&g_uboot_rev);
	text_clear(&g_nvram);
	text_clear(&g_rmc);
	text_clear(&g_nvlog);
}

module_init(boardemu_init);
module_exit(boardemu_exit);
MODULE_DESCRIPTION("Recorder board interfaces for the update test device");
MODULE_LICENSE("GPL");
