#!/bin/bash
# The first process of a User-mode Linux kernel that the safety test boots
# over this machine's own root (hostfs): it serves NFS to itself over its
# own loopback, runs the safety test's NFS rows, writes their output beside
# the outer test and powers the kernel off. Everything it changes lives in
# file systems of its own (tmpfs): the machine's files are only read,
# except the output.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# The outer test's settings: the program, its fixtures, where the output
# goes, and CI.
. "$HOARDIX_UML_ENV" || exec poweroff -f

up() {
	set -e
	mount -t proc proc /proc
	mount -t sysfs sys /sys
	mount -t tmpfs run /run
	mount -t tmpfs nfs /var/lib/nfs
	ip link set lo up
	# The kernel's modules, where its modprobe looks for them.
	mkdir -p "/run/modules/lib/modules/$(uname -r)"
	mount --bind "/usr/lib/uml/modules/$(uname -r)" "/run/modules/lib/modules/$(uname -r)"
	# The shortest grace periods: clients wait through them at start.
	modprobe -d /run/modules lockd nlm_grace_period=10
	for m in nfsd nfsv3 nfsv4; do modprobe -d /run/modules "$m"; done
	mount -t nfsd nfsd /proc/fs/nfsd
	mkdir -p /run/rpcbind /run/rpc_pipefs /var/lib/nfs/sm /var/lib/nfs/sm.bak
	mount -t rpc_pipefs rpc_pipefs /run/rpc_pipefs
	chown statd /var/lib/nfs/sm /var/lib/nfs/sm.bak
	touch /var/lib/nfs/etab /var/lib/nfs/rmtab
	rpcbind -w
	rpc.statd --no-notify
	echo 10 >/proc/fs/nfsd/nfsv4gracetime
	echo 10 >/proc/fs/nfsd/nfsv4leasetime
	mkdir -p "$nfs_root"
	mount -t tmpfs export "$nfs_root"
	rpc.mountd
	rpc.nfsd 2
	# One export: NFSv4's root, and NFSv3's every directory in it.
	exportfs -o rw,sync,no_root_squash,no_subtree_check,fsid=0 "127.0.0.1:$nfs_root"
	set +e
	# Until the grace periods end, opens and locks wait: the first
	# lock through each version says when they have.
	mkdir -p "$nfs_root/grace" /run/grace3 /run/grace4
	: >"$nfs_root/grace/probe"
	timeout 60 mount -t nfs -o vers=3 "127.0.0.1:$nfs_root/grace" /run/grace3 &&
		timeout 60 mount -t nfs -o vers=4.2 127.0.0.1:/grace /run/grace4 || return 1
	timeout 60 flock -x /run/grace3/probe true && timeout 60 flock -s /run/grace4/probe true ||
		return 1
	umount /run/grace3 /run/grace4
	rm -r "$nfs_root/grace"
}

mkdir_tmp() { mkdir -p "$TMPDIR"; }
if (up) >"$out.setup" 2>&1; then
	export TMPDIR=/run/hoardix-tmp HOARDIX_NFS_ROOT=$nfs_root CI HOARDIX_PAUSE_SWEEP \
		HOARDIX_NFS_KINDS
	mkdir_tmp
	bash "$script" "$bin" "$fixtures" >"$out" 2>&1
	echo $? >"$out.status"
fi
poweroff -f
