#!/usr/bin/env bash
# The configuration file is never lost: whatever happens while it is being
# rewritten, it holds afterwards its legacy or its complete labelled content,
# keeps its owner, mode, ACL and extended attributes, and a conversion leaves
# the legacy content beside it as a backup. Real processes on real files,
# real faults, as root and as ordinary users made here.
set -u
bin=$(realpath -- "$1") fixtures=$(realpath -- "$2")
. "$(dirname "$0")/../testlib.sh"
# LeakSanitizer, in a sanitized build, cannot stop a process that strace
# traces; leaks are the unit tests' business.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
sample=$fixtures/sample/input.cfg
converted=$fixtures/sample/expected.cfg
unreadable="Could not open HOARDIX.CFG for reading."
already="Conversion already performed on HOARDIX.CFG, exiting procedure."

# A build with AddressSanitizer.
sanitized=
grep -q __asan_init "$bin" && sanitized=1

# Users and group made for the cases run by ordinary users; removed at exit.
# Named by this run's process, so that two runs at once (the native and the
# sanitized suite) do not meet.
user_a=hoardix-a$$ user_b=hoardix-b$$ group_g=hoardix-g$$
made_users=()
made_group=
remove_users() {
	local u
	for u in "${made_users[@]}"; do
		userdel "$u" 2>/dev/null
	done
	[ -z "$made_group" ] || groupdel $group_g 2>/dev/null
}
at_exit+=(remove_users)

repeat() { printf "%$2s" "" | tr ' ' "$1"; }

# nap SECONDS and stopped TRACE: a wait, and a look at whether a run held
# by strace (inject=...:signal=STOP) has stopped, with the shell's own
# commands: where each process costs much (User-mode Linux), a process to
# sleep and one to look were most of a held run. The wait is a read of a
# pipe that nothing writes to.
mkfifo "$work/nap"
nap() { read -r -t "$1" _ <>"$work/nap"; }
stopped() {
	local trace=
	[ -f "$1" ] && read -r -d '' trace <"$1"
	[[ $trace == *'stopped by SIGSTOP'* ]]
}
# await_stop TRACE PID: whether the run that strace PID holds stopped within
# a minute; if not, that run and its strace are killed, since a stop that
# came later would wait for ever.
await_stop() {
	local i
	for ((i = 0; i < 6000; i++)); do
		stopped "$1" && return 0
		kill -0 "$2" 2>/dev/null || break
		nap 0.01
	done
	stopped "$1" && return 0
	pkill -KILL -P "$2" 2>/dev/null
	kill -KILL "$2" 2>/dev/null
	wait "$2" 2>/dev/null
	return 1
}
# Without address randomisation, a sanitizer's runtime makes the same calls
# in every run, so that the N-th call is the same one.
fixed=(setarch "$(uname -m)" -R)
"${fixed[@]}" true 2>/dev/null || fixed=()

# A legacy file of one page whose labelled form needs two: a disk with room
# for the old file only cannot take the new one, in place or beside it.
big=$work/big.cfg
awk -v d="$(repeat D 1015)" -v f="$(repeat F 1015)" \
	-v p="$(repeat P 240)" '
	NR == 1 { $0 = d ".HDX\r" }
	NR == 13 { $0 = "C:\\" f "\r" }
	NR == 15 || NR == 17 || NR == 19 || NR == 21 { $0 = "C:\\APPS\\" p ".EXE\r" }
	{ print }' "$sample" >"$big"
mkdir "$work/reference"
cp "$big" "$work/reference/HOARDIX.CFG"
(cd "$work/reference" && "$bin" HOARDIX.CFG >/dev/null)
[ "$(wc -c <"$big")" -le 4096 ] && [ "$(wc -c <"$work/reference/HOARDIX.CFG")" -gt 4096 ] ||
	fail "set-up: the big legacy file should fit a page and its labelled form not"

# A legacy file whose 21 lines span more than one read of the reader.
wide=$work/wide.cfg
awk 'NR <= 7 || NR == 13 { sub(/\r$/, ""); $0 = sprintf("%-1020s\r", $0) }
	{ print }' "$sample" >"$wide"

# A path of about 4,000 bytes: it opens, but with the temporary suffix it
# exceeds PATH_MAX.
deep=
for i in $(seq 16); do deep+=$(repeat d 250)/; done
deep+=$(repeat e 40)

have_strace() {
	strace -o /dev/null true 2>/dev/null && return
	skip "$what: strace cannot trace here"
	return 1
}

have_acl() {
	touch "$work/probe"
	setfacl -m u:65534:r "$work/probe" 2>/dev/null &&
		setfattr -n user.hoardix -v 1 "$work/probe" 2>/dev/null &&
		return
	skip "$what: setfacl/setfattr do not work on $work"
	return 1
}

# mount_image KIND DIR: a small file system of KIND mounted on DIR for the
# test: ext2-128 (ext2 with 128-byte inodes, whole-second times), ext4, fat
# and exfat through FUSE, or bindfs (a directory bound through FUSE).
loops=()
detach_loops() {
	local l
	cleanup_mounts
	mounts=()
	for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
}
at_exit+=(detach_loops)
mount_image() {
	local kind=$1 dir=$2 img dev why=
	img=$work/$kind-${dir//\//_}.img
	mkdir -p "$dir"
	case $kind in
	bindfs)
		mkdir -p "$dir.src"
		bindfs "$dir.src" "$dir" 2>/dev/null ;;
	ext2-128)
		truncate -s 16M "$img" && mkfs.ext2 -q -F -I 128 "$img" 2>/dev/null &&
			mount -o loop "$img" "$dir" 2>/dev/null ;;
	ext4)
		truncate -s 16M "$img" && mkfs.ext4 -q -F "$img" 2>/dev/null &&
			mount -o loop "$img" "$dir" 2>/dev/null ;;
	xfs) # the smallest xfs there is; sparse until filled
		truncate -s 300M "$img" && mkfs.xfs -q -f "$img" 2>/dev/null &&
			mount -o loop "$img" "$dir" 2>/dev/null ;;
	fat)
		truncate -s 8M "$img" && mkfs.fat "$img" >/dev/null 2>&1 &&
			fusefat -o rw+ "$img" "$dir" >/dev/null 2>&1 ;;
	fat16)
		truncate -s 20M "$img" && mkfs.fat -F 16 "$img" >/dev/null 2>&1 &&
			fusefat -o rw+ "$img" "$dir" >/dev/null 2>&1 ;;
	exfat)
		truncate -s 8M "$img" && mkfs.exfat "$img" >/dev/null 2>&1 &&
			dev=$(losetup -f --show "$img" 2>/dev/null) && loops+=("$dev") &&
			mount.exfat-fuse "$dev" "$dir" >/dev/null 2>&1 ;;
	sshfs) mount_sshfs "$dir" ;;
	nfs3 | nfs4) mount_nfs "$kind" "$dir" ;;
	esac || { skip "$what: cannot mount $kind here (${why:-needs root, loop devices, FUSE})"; return 1; }
	mounts=("$dir" "${mounts[@]}")
	[ "$kind" != ext2-128 ] && [ "$kind" != ext4 ] || rmdir "$dir/lost+found"
}

# Network file systems, each with the directory its server holds
# (server_of) and one that a second client sees (peer_of). sshfs reaches
# this machine's own ssh server on 127.0.0.1; NFS is served and mounted
# inside a User-mode Linux kernel (below), over its own loopback.
sshd_pid= sshd_port= sshd_why=
stop_sshd() { [ -z "$sshd_pid" ] || { kill "$sshd_pid" 2>/dev/null; wait "$sshd_pid" 2>/dev/null; }; }
at_exit+=(stop_sshd)
start_sshd() {
	local try
	[ -z "$sshd_port" ] || return 0
	[ -z "$sshd_why" ] || return 1
	sshd_why="sshd, ssh-keygen or sshfs is missing"
	[ -x /usr/sbin/sshd ] && command -v ssh-keygen >/dev/null &&
		command -v sshfs >/dev/null || return 1
	sshd_why="sshd does not start on 127.0.0.1"
	mkdir -p "$work/ssh" /run/sshd
	ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host" &&
		ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client" &&
		cp "$work/ssh/client.pub" "$work/ssh/authorized" || return 1
	for try in 1 2 3 4 5; do
		sshd_port=$((20000 + RANDOM % 40000))
		/usr/sbin/sshd -D -e -f /dev/null -o ListenAddress=127.0.0.1 \
			-o Port="$sshd_port" -o HostKey="$work/ssh/host" \
			-o AuthorizedKeysFile="$work/ssh/authorized" -o StrictModes=no \
			-o PermitRootLogin=prohibit-password -o PidFile=none \
			-o "Subsystem=sftp internal-sftp" 2>"$work/ssh/log" &
		sshd_pid=$!
		for _ in $(seq 50); do
			ssh_to true 2>/dev/null && { sshd_why=; return 0; }
			kill -0 "$sshd_pid" 2>/dev/null || break
			sleep 0.1
		done
		stop_sshd
	done
	sshd_pid= sshd_port=
	return 1
}
ssh_to() {
	ssh -i "$work/ssh/client" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
		-o BatchMode=yes -o LogLevel=ERROR -p "$sshd_port" root@127.0.0.1 "$@"
}
mount_sshfs() {
	start_sshd || { why=$sshd_why; return 1; }
	mkdir -p "$1.srv"
	sshfs -o ssh_command="ssh -i $work/ssh/client -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -p $sshd_port" \
		"root@127.0.0.1:$1.srv" "$1"
}

# NFS, inside User-mode Linux only: the export is a directory of one tmpfs
# ($nfs_root, the server's), mounted at DIR and, for a second client that
# shares no cache with the first, at DIR.peer.
nfs_root=${HOARDIX_NFS_ROOT:-}
mount_nfs() {
	local kind=$1 dir=$2 sub opts=vers=3 path
	why="NFS is served only inside User-mode Linux"
	[ -n "$nfs_root" ] || return 1
	why="the NFS mount failed"
	sub=${dir##*/}
	mkdir -p "$nfs_root/$sub" "$dir.peer"
	path=$nfs_root/$sub
	[ "$kind" = nfs3 ] || { opts=vers=4.2 path=/$sub; }
	timeout 60 mount -t nfs -o "$opts" "127.0.0.1:$path" "$dir" &&
		timeout 60 mount -t nfs -o "$opts,nosharecache" "127.0.0.1:$path" "$dir.peer" &&
		mounts=("$dir.peer" "${mounts[@]}")
}
server_of() {
	case $1 in
	*sshfs*) echo "$1.srv" ;;
	*nfs*) echo "$nfs_root/${1##*/}" ;;
	*) echo "$1" ;;
	esac
}
peer_of() {
	case $1 in
	*nfs*) echo "$1.peer" ;;
	*) server_of "$1" ;;
	esac
}

users_ready=
users_why=
make_users() {
	local u
	if [ "$(id -u)" != 0 ]; then
		users_why="adding users needs root"
	elif ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
		users_why="useradd or setpriv is missing"
	elif getent group $group_g >/dev/null || id $user_a >/dev/null 2>&1 ||
		id $user_b >/dev/null 2>&1; then
		users_why="$user_a, $user_b or $group_g exists already"
	elif ! groupadd $group_g 2>/dev/null; then
		users_why="groupadd failed"
	else
		made_group=1
		for u in $user_a $user_b; do
			useradd -M -N -g $group_g -s /usr/sbin/nologin "$u" 2>/dev/null ||
				{ users_why="useradd $u failed"; return; }
			made_users+=("$u")
		done
		# The users reach the cases' directories and a copy of the tool.
		chmod 0711 "$work"
		cp "$bin" "$work/HOARDIX_UPD"
		chmod 0755 "$work/HOARDIX_UPD"
		users_ready=1
	fi
}
# HOARDIX_SAFETY_PART: "nfs" runs only the NFS rows, "nfs3" or "nfs4"
# those of one version, "local" all but them, so that CTest can run them at
# once; unset, everything.
part=${HOARDIX_SAFETY_PART:-all}
nfs_kinds=${HOARDIX_NFS_KINDS:-nfs3 nfs4}
case $part in nfs3 | nfs4) nfs_kinds=$part part=nfs ;; esac
# Inside User-mode Linux only the NFS rows run: its root is this machine's,
# which must not get users of the test.
[ -n "$nfs_root" ] || [ "$part" = nfs ] || make_users

# NFSv3 and NFSv4: this machine's kernel may have no NFS at all, so a
# User-mode Linux kernel, an ordinary process, serves and mounts it over its
# own loopback and runs this script's NFS rows (uml_nfs_init.sh), once for
# all of them. Bounded in time, and stopped with the test.
uml_pid= uml_seconds=${HOARDIX_UML_SECONDS:-3600}
stop_uml() { [ -z "$uml_pid" ] || { kill "$uml_pid" 2>/dev/null; wait "$uml_pid" 2>/dev/null; }; }
at_exit+=(stop_uml)
nfs_in_uml() {
	local what="NFS in User-mode Linux" tool mods out=$work/uml.out line
	for tool in linux.uml modprobe rpcbind rpc.statd rpc.mountd rpc.nfsd exportfs mount.nfs strace; do
		command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null ||
			{ skip "$what: $tool is missing (user-mode-linux, kmod, nfs-kernel-server, nfs-common, rpcbind, strace)"; return; }
	done
	[ "$(id -u)" = 0 ] || { skip "$what: its NFS server runs as root"; return; }
	# As the emulated builds leave the safety cases to the native one.
	if grep -q __asan_init "$bin"; then
		echo "$what: left to the build without AddressSanitizer, whose shadow memory User-mode Linux cannot map"
		return
	fi
	cat >"$work/uml.env" <<-EOF
		bin=$(printf %q "$bin") fixtures=$(printf %q "$fixtures")
		script=$(printf %q "$(realpath -- "$0")") out=$(printf %q "$out")
		nfs_root=/run/hoardix-nfs CI=$(printf %q "${CI:-}")
		HOARDIX_PAUSE_SWEEP=$(printf %q "${HOARDIX_PAUSE_SWEEP:-}")
		HOARDIX_NFS_KINDS=$(printf %q "$nfs_kinds")
	EOF
	# Its memory is a file in TMPDIR, which must allow mapping it. About
	# 20 minutes on an idle machine of 2 cores; far more when it is busy.
	timeout -k 10 "$uml_seconds" linux.uml mem=768M root=/dev/root rootfstype=hostfs rootflags=/ rw \
		init="$(dirname -- "$(realpath -- "$0")")/uml_nfs_init.sh" \
		HOARDIX_UML_ENV="$work/uml.env" con0=null,fd:1 con=null </dev/null >"$work/uml.log" 2>&1 &
	uml_pid=$!
	wait "$uml_pid"
	uml_pid=
	checks=$((checks + 1))
	if [ ! -s "$out" ] && [ ! -f "$out.status" ]; then
		fail "$what: the rows did not run: $(tail -n 5 "$out.setup" 2>/dev/null || tail -n 5 "$work/uml.log")"
		return
	fi
	[ -f "$out.status" ] ||
		fail "$what: stopped after $uml_seconds s, before its rows were done (HOARDIX_UML_SECONDS)"
	while IFS= read -r line; do
		case $line in
		"FAIL: skipped, but required on CI: "*) fail "${line#FAIL: skipped, but required on CI: }" ;;
		"FAIL: "*) fail "${line#FAIL: }" ;;
		"SKIP: "*) skip "${line#SKIP: }" ;;
		*) echo "$line" ;;
		esac
	done <"$out"
}

if [ "$part" = nfs ] && [ -z "$nfs_root" ]; then
	nfs_in_uml
	finish
fi

# as_user USER: the case runs as USER, primary group hoardix-g.
as_user() {
	if [ -z "$users_ready" ]; then
		skip "$what: $users_why"
		return 1
	fi
	prefix+=(setpriv --reuid="$1" --regid=$group_g --init-groups)
	tool=$work/HOARDIX_UPD
}

# In the case's directory: paths stay relative, so that a path too long to
# name from / still works.
in_dir() { (cd "$dir" && "$@"); }
listing() { in_dir ls -A -- "$(dirname -- "$file")" | sort | tr '\n' ' '; }
owner_mode() { in_dir stat -c '%a %u %g' -- "$1" 2>/dev/null; }
acl_of() { in_dir getfacl -cpn -- "$1" 2>/dev/null; }
xattrs_of() { in_dir getfattr -d -m - -e hex -- "$1" 2>/dev/null | grep -v '^# file'; }
inode_of() { in_dir stat -c %i -- "$1" 2>/dev/null; }
# A name short enough for a message.
short() { if [ ${#1} -le 60 ]; then echo "$1"; else echo "...${1: -40}"; fi; }

# not_wider BACKUP FILE: a backup made by someone other than the file's owner
# gives nobody more than the file did: others no more than the file's
# others, its group only the file's group bits when it is the file's group
# and no ACL widens them, and no ACL entries of its own.
not_wider() {
	local b f bg fg
	read -r b bg <<<"$(in_dir stat -c '%a %g' -- "$1")"
	read -r f fg <<<"$(in_dir stat -c '%a %g' -- "$2")"
	b=$((8#$b)) f=$((8#$f))
	((b & 07 & ~f)) && return 1
	if ((b & 070)); then
		[ "$bg" = "$fg" ] && ((!(b & 070 & ~f))) || return 1
		[ "$(acl_of "$2" | grep -cv '^\(user\|group\|other\)::\|^$')" = 0 ] || return 1
	fi
	[ "$(acl_of "$1" | grep -cv '^\(user\|group\|other\)::\|^$')" = 0 ]
}

# Each setup_CASE prepares $dir and may change what the run and the checks
# use: the argument ($name), the file it ends at ($file, relative to $dir),
# its legacy and labelled content, the expected backup ("" for none) and its
# permissions ("same" as the file's, or "private": not_wider), how the file
# is replaced ("rename" or "in-place"), the content a failure leaves
# ($want), the refusal line, and what runs the tool ($prefix, $tool).

plain_file() { cp "$legacy" "$dir/HOARDIX.CFG"; }

setup_plain() { plain_file; }

setup_owner_and_mode() {
	plain_file
	chmod 0640 "$dir/HOARDIX.CFG"
	chown 65534:65534 "$dir/HOARDIX.CFG" 2>/dev/null ||
		{ skip "$what: giving a file away needs root"; return 1; }
}

setup_symlink() {
	mkdir "$dir/real"
	cp "$legacy" "$dir/real/HOARDIX.CFG"
	ln -s real/HOARDIX.CFG "$dir/HOARDIX.CFG"
	file=real/HOARDIX.CFG
	backup=real/HOARDIX.CFG.bak
}
check_symlink() {
	[ "$(readlink "$dir/HOARDIX.CFG")" = real/HOARDIX.CFG ] ||
		fail "$what: HOARDIX.CFG is no longer the link to real/HOARDIX.CFG"
	[ "$(ls -A "$dir")" = "HOARDIX.CFG${newline}real" ] ||
		fail "$what: files beside the link: $(ls -A "$dir" | tr '\n' ' ')"
}

setup_hard_link() {
	plain_file
	ln "$dir/HOARDIX.CFG" "$dir/OTHER.CFG"
	way=in-place
}
check_hard_link() {
	[ "$dir/HOARDIX.CFG" -ef "$dir/OTHER.CFG" ] ||
		fail "$what: HOARDIX.CFG and OTHER.CFG no longer name one file"
}

setup_backup_taken() {
	plain_file
	echo older >"$dir/HOARDIX.CFG.bak"
	backup=HOARDIX.CFG.bak.1
}
check_backup_taken() {
	[ "$(cat "$dir/HOARDIX.CFG.bak")" = older ] ||
		fail "$what: the existing HOARDIX.CFG.bak was overwritten"
}

setup_backups_taken_in_place() {
	setup_hard_link
	echo older >"$dir/HOARDIX.CFG.bak"
	echo oldest >"$dir/HOARDIX.CFG.bak.1"
	backup=HOARDIX.CFG.bak.2
}
check_backups_taken_in_place() {
	check_hard_link
	[ "$(cat "$dir/HOARDIX.CFG.bak")" = older ] &&
		[ "$(cat "$dir/HOARDIX.CFG.bak.1")" = oldest ] ||
		fail "$what: an existing backup was overwritten"
}

# A 255-byte name: the backup's name is cut to fit, never inside a
# character.
setup_long_name() {
	case $arg in
	ascii)
		name=$(repeat L 255)
		backup=${name:0:251}.bak
		;;
	utf8)
		name=$(printf 'é%.0s' $(seq 127))x
		backup=$(printf 'é%.0s' $(seq 125)).bak
		;;
	bytes) # not UTF-8: cut by bytes, never to nothing
		name=$(printf '\260%.0s' $(seq 255))
		backup=$(printf '\260%.0s' $(seq 251)).bak
		;;
	esac
	file=$name
	cp "$legacy" "$dir/$name"
}

setup_acl_xattr() {
	have_acl || return
	plain_file
	setfacl -m u:65534:rw,g:65534:r,m:rw "$dir/HOARDIX.CFG"
	setfattr -n user.hoardix -v kept "$dir/HOARDIX.CFG"
	if [ "$arg" = in-place ]; then
		ln "$dir/HOARDIX.CFG" "$dir/OTHER.CFG"
		way=in-place
	fi
}

# The new file inherits the directory's default ACL; the old one had none.
setup_default_acl() {
	have_acl || return
	plain_file
	setfacl -d -m u:65534:rw "$dir"
}

# A shared directory of group hoardix-g: hoardix-b converts a file of
# hoardix-a, which hoardix-b cannot give away. With an ACL, hoardix-b writes
# through its own entry and the group bits (the mask) say more than the
# group may.
setup_group_member() {
	as_user $user_b || return
	chgrp $group_g "$dir"
	chmod 2775 "$dir"
	plain_file
	chown $user_a:$group_g "$dir/HOARDIX.CFG"
	chmod 0660 "$dir/HOARDIX.CFG"
	way=in-place backup_mode=private
	[ "$arg" != acl ] || setfacl -m u:$user_b:rw,g::r,m:rw "$dir/HOARDIX.CFG" ||
		{ skip "$what: setfacl does not work on $work"; return 1; }
}

# As above, in a directory whose default ACL lets in a user the file keeps
# out: the backup copy must not inherit it.
setup_group_member_default_acl() {
	have_acl || return
	setup_group_member || return
	setfacl -d -m u:65534:rw "$dir"
	setfacl -b "$dir/HOARDIX.CFG"
	chmod 0660 "$dir/HOARDIX.CFG"
}

# A user namespace that cannot name the file's owner (rootless
# containers): the new file could not be given it.
setup_user_namespace() {
	as_user $user_a || return
	setpriv --reuid=$user_a --regid=$group_g --init-groups \
		unshare --user --map-root-user true 2>/dev/null ||
		{ skip "$what: user namespaces are not allowed here"; return 1; }
	prefix+=(unshare --user --map-root-user)
	chmod 0777 "$dir"
	plain_file
	chmod 0666 "$dir/HOARDIX.CFG"
	way=in-place backup_mode=private
}
# The same user's own file, whose group the namespace cannot name, in a
# directory whose new files take its group (set-group-ID), which it cannot
# name either: both groups show as the overflow id and look the same, but a
# new file would belong to the directory's. The file is rewritten in place
# and keeps its group; the backup copy is the owner's alone.
setup_setgid_unmapped() {
	setup_user_namespace || return
	chown $user_a:daemon "$dir/HOARDIX.CFG"
	chown root:root "$dir" && chmod 02777 "$dir"
}

# A directory others may add to but not list: the file is replaced as
# anywhere else.
setup_drop_box() {
	[ "$arg" != synced ] || prefix+=(strace -f -qq -o "$work/synced" -e trace=fsync,syncfs)
	as_user $user_a || return
	chmod 0733 "$dir"
	plain_file
	chown $user_a:$group_g "$dir/HOARDIX.CFG"
}

# A file bound onto its name, as a container's configuration is: its name
# cannot be renamed over, so it is rewritten in place.
setup_bind_mount() {
	mkdir "$dir/elsewhere"
	cp "$legacy" "$dir/elsewhere/real.cfg"
	touch "$dir/HOARDIX.CFG"
	mount --bind "$dir/elsewhere/real.cfg" "$dir/HOARDIX.CFG" 2>/dev/null ||
		{ skip "$what: bind mounts are not allowed here"; return 1; }
	mounts+=("$dir/HOARDIX.CFG")
	way=in-place
}

# What the directory takes cannot be told: a failure, not a guess.
setup_directory_unknown() {
	have_strace || return
	plain_file
	prefix+=(strace -f -qq -o /dev/null -e trace=faccessat,faccessat2
		-e inject=faccessat,faccessat2:error=EIO)
}

# The owner converts a file whose group is not theirs.
setup_owner_not_in_group() {
	as_user $user_a || return
	chown $user_a "$dir"
	plain_file
	chown $user_a:65534 "$dir/HOARDIX.CFG"
	chmod 0640 "$dir/HOARDIX.CFG"
	way=in-place backup_mode=private
}

# A directory the runner cannot add to: in place, with no backup.
setup_no_new_files() {
	as_user $user_a || return
	plain_file
	chown $user_a:$group_g "$dir/HOARDIX.CFG"
	way=in-place backup=
}

setup_long_path() {
	in_dir mkdir -p "$deep"
	in_dir cp "$legacy" "$deep/HOARDIX.CFG"
	file=$deep/HOARDIX.CFG
	name=$file
	backup=$file.bak
	if [ "$arg" = link ]; then
		ln -s "$file" "$dir/s"
		name=s
	fi
}
check_long_path() {
	[ "$arg" != link ] || [ -L "$dir/s" ] || fail "$what: s is no longer a link"
}

# A tmpfs with room for the legacy file (and its backup copy) only.
setup_disk_full() {
	local size=4k
	case $arg in
	in-place | long-path) size=8k legacy=$big ;;
	esac
	mount_tmpfs "$dir" "size=$size" ||
		{ skip "$what: mounting a tmpfs is not allowed here"; return 1; }
	case $arg in
	long-path)
		setup_long_path
		;;
	in-place)
		setup_hard_link
		;;
	*) plain_file ;;
	esac
}

# A full xfs: the new file cannot be made or filled. The reason is the
# disk's, and no file is said to be left that never was.
setup_xfs_full() {
	mount_image xfs "$dir" || return
	plain_file
	dd if=/dev/zero of="$dir/filler" bs=1M 2>/dev/null
	# xfs frees what it set aside past the filler's end in the background,
	# sometimes only while the run goes on: a sync frees it now, and the
	# filler takes it too.
	sync -f "$dir/filler"
	dd if=/dev/zero of="$dir/filler" bs=4k oflag=append conv=notrunc 2>/dev/null
	sync -f "$dir/filler"
	reason="*No space left on device*"
}

# In place without a backup, the write fails and so does putting the old
# content back: the run must not let it pass for an ordinary failure.
setup_restore_fails() {
	have_strace || return
	prefix+=(strace -f -qq -o /dev/null -e trace=fsync,pwrite64
		-e inject=fsync:error=EIO:when=1 -e inject=pwrite64:error=EIO:when=2)
	setup_no_new_files || return
	reason="Input/output error; the old content could not be put back*"
}

# FAT through FUSE reads zeros through a handle that wrote, and loses a
# write through it: after the in-place write fails ($arg: pwrite64 or
# fsync), the old content goes back and is read back before the backup
# goes.
setup_fat_restore() {
	have_strace || return
	mount_image fat16 "$dir" || return
	plain_file
	prefix+=(strace -f -qq -o /dev/null -e trace="$arg" -e inject="$arg":error=EIO:when=3)
}

# No /proc (a chroot, a build sandbox): unnamed files only where they can be
# named ($arg no-empty-path: the system refuses linking one through its
# handle), and a symbolic link followed as the caller asked.
setup_no_proc() {
	local hide='mount -t tmpfs hoardix-test /proc'
	unshare -m true 2>/dev/null || { skip "$what: unshare -m is not allowed here"; return 1; }
	case $arg in
	symlink) setup_symlink; name=HOARDIX.CFG ;;
	unmounted) plain_file; hide='umount -l /proc' ;;
	no-empty-path)
		have_strace || return
		plain_file
		prefix+=(strace -f -qq -o /dev/null -e trace=linkat -e inject=linkat:error=ENOENT:when=1)
		;;
	*) plain_file ;;
	esac
	prefix=(timeout 30 unshare -m bash -c "$hide && exec \"\$@\"" no-proc "${prefix[@]:2}")
}
check_no_proc() { [ "$arg" != symlink ] || check_symlink; }

# A 255-byte name that ends in .bak is its own backup name once cut: with a
# second link it is never taken for a killed run's backup.
setup_own_backup_name() {
	name=$(repeat L 251).bak file=$name
	cp "$legacy" "$dir/$name"
	ln "$dir/$name" "$dir/OTHER.CFG"
	way=in-place backup=$(repeat L 249).bak.1
}
check_own_backup_name() {
	[ "$dir/$name" -ef "$dir/OTHER.CFG" ] || fail "$what: the two names no longer name one file"
}

# What a write takes away in place (a set-user-ID bit, a capability) must
# be possible to put back before the first byte changes: a group member
# converting another owner's set-user-ID file, an owner without the right
# to set a capability. The run refuses, the file as it was.
setup_put_back() {
	case $arg in
	set-uid-group-member)
		setup_group_member || return
		chmod 4660 "$dir/HOARDIX.CFG"
		reason="*set-user-ID*"
		;;
	capability-owner)
		as_user $user_a || return
		chown $user_a "$dir"
		plain_file
		chown $user_a:$group_g "$dir/HOARDIX.CFG"
		setcap cap_net_raw+ep "$dir/HOARDIX.CFG" 2>/dev/null ||
			{ skip "$what: setcap does not work on $work"; return 1; }
		reason="*capability*"
		;;
	esac
}

# A time stamp far beyond 2262, where nanoseconds since 1970 no longer fit
# 64 bits.
setup_far_future() {
	plain_file
	touch -d 2300-01-01 "$dir/HOARDIX.CFG"
}

# ulimit -f 1: the signal at its default (or ignored, as $arg says).
setup_size_limit() {
	if [ "$arg" = in-place ]; then setup_hard_link; else plain_file; fi
	local trap=
	[ "$arg" != ignored ] || trap="trap '' XFSZ;"
	prefix+=(bash -c "ulimit -f 1; $trap exec \"\$@\"" limit)
}

setup_no_random() {
	have_strace || return
	plain_file
	prefix+=(strace -f -qq -o /dev/null -e trace=getrandom
		-e inject=getrandom:error=ENOSYS)
}

# The arg-th read of the config file fails.
setup_read_error() {
	have_strace || return
	legacy=$wide
	plain_file
	prefix+=(strace -f -qq -o /dev/null -P "$dir/HOARDIX.CFG" -e trace=read
		-e inject=read:error=EIO:when="$arg")
	line=$unreadable
}

setup_fifo() {
	mkfifo "$dir/HOARDIX.CFG"
	prefix+=(timeout 5)
	line=$unreadable
}

setup_directory() {
	mkdir "$dir/HOARDIX.CFG"
	line=$unreadable
}

# A labelled file that an editor saved with a byte-order mark.
setup_bom() {
	case $arg in
	utf8) { printf '\357\273\277'; cat "$converted"; } >"$dir/HOARDIX.CFG" ;;
	utf16le) { printf '\377\376'; iconv -f UTF-8 -t UTF-16LE "$converted"; } >"$dir/HOARDIX.CFG" ;;
	utf16be) { printf '\376\377'; iconv -f UTF-8 -t UTF-16BE "$converted"; } >"$dir/HOARDIX.CFG" ;;
	esac
	line=$already
}

# meddle_then PID [TRACEE]: the other program saves (or renames) now, while
# the run PID is held (TRACEE, stopped, then goes on); then the run's
# outcome is read.
meddle_then() {
	(cd "$dir" && eval "$meddle")
	[ -z "${2:-}" ] || kill -CONT "$2"
	wait "$1"
	status=$?
	out=$(cat "$work/meddle.out")$'\n'
	err=$(cat "$work/stderr")
	checks=$((checks + 1))
}

# Another program changes the file while a run converts it, at the moment
# $meddle_at (a strace injection that delays a call of the run) names:
# $meddle runs once the trace shows $meddle_after, taking no lock. The run
# must fail and leave that program's content.
other_content() {
	want=$work/other.cfg
	# The same length: only the bytes tell the change.
	sed 's/HOUSE/OTHER/' "$sample" >"$want"
	reason="changed by another program*"
}
run_meddle() {
	local trace=$work/meddle.trace pid
	rm -f "$trace"
	# shellcheck disable=SC2086 # $meddle_more: further options, word by word
	(cd "$dir" && exec strace -f -qq -o "$trace" -e trace="$meddle_trace" \
		-e inject="$meddle_at" $meddle_more "$bin" "$name" >"$work/meddle.out" 2>"$work/stderr") &
	pid=$!
	for _ in $(seq 200); do
		grep -q "$meddle_after" "$trace" 2>/dev/null && break
		sleep 0.02
	done
	sleep 0.3
	meddle_then "$pid"
}

# An editor saves over the file in place, taking no lock, while the new
# content is being flushed.
setup_editor_in_place() {
	have_strace || return
	plain_file
	other_content
	meddle_at=fsync:delay_enter=1000000:when=1 meddle_trace=fchmod,fsync
	meddle_after=fchmod meddle='cat "$want" >HOARDIX.CFG'
}
# A same-length change past what the conversion read (behind line 21, and
# beyond the reader's first read) at that moment: the commit compares the
# whole file.
setup_tail_change() {
	setup_editor_in_place || return
	awk '{ print } END { for (i = 0; i < 400; i++) printf "%-40s\r\n", "TAIL " i }' \
		"$sample" >"$dir/HOARDIX.CFG"
	sed '$s/TAIL/MEND/' "$dir/HOARDIX.CFG" >"$want"
}
# An editor renames its new file over the name at that moment.
setup_editor_rename() {
	setup_editor_in_place || return
	meddle='cp "$want" new.cfg && mv new.cfg HOARDIX.CFG'
	same_inode=
}
# A same-size change between the read and the write, in the same second on
# a file system that keeps whole seconds (ext2 with 128-byte inodes): the
# time stamps cannot tell it.
setup_coarse_times() {
	have_strace || return
	mount_image ext2-128 "$dir" || return
	plain_file
	other_content
	meddle_at=flock:delay_enter=800000:when=2 meddle_trace=read,flock
	meddle_after='read(.*HOUSE' meddle='cat "$want" >HOARDIX.CFG'
}
# Where two names cannot be swapped (the exchange refused, as on FAT, exFAT
# and most FUSE file systems), another program saves in the moment between
# the last check and the renames of the commit: in place, or renaming its
# own file over the name. Its save keeps the name, never "successful".
setup_gap_save() {
	have_strace || return
	plain_file
	other_content
	meddle_trace=renameat2,renameat meddle_more="-e inject=renameat2:error=EINVAL"
	meddle_at=renameat:delay_enter=1000000:when=1 meddle_after=RENAME_EXCHANGE
	case $arg in
	in-place) meddle='cat "$want" >HOARDIX.CFG' ;;
	rename) meddle='cp "$want" new.cfg && mv new.cfg HOARDIX.CFG' same_inode= ;;
	esac
}
run_gap_save() { run_meddle; }
run_editor_in_place() { run_meddle; }
run_tail_change() { run_meddle; }
run_editor_rename() { run_meddle; }
run_coarse_times() { run_meddle; }

# An editor that takes no lock saves while an in-place run is held at one
# call ($arg: an in-place or a rename save, and the call's line in a trace
# of such a run), between its read and its first write: the run refuses and
# leaves the save. The write itself is the one instant left.
setup_save_window() {
	have_strace || return
	local kind=${arg%%.*} sys n
	window_line=${arg#*.}
	setup_hard_link
	other_content
	# Held before that call: stopped after the one before it (strace's
	# signal comes as a call returns).
	sys=$(sed -n "$((window_line - 1))s/(.*//p" "$window_trace")
	n=$(head -n "$((window_line - 1))" "$window_trace" | grep -c "^$sys(")
	meddle_at=$sys:signal=STOP:when=$n
	meddle='cat "$want" >HOARDIX.CFG'
	[ "$kind" = in-place ] || meddle='cp "$want" new.cfg && mv new.cfg HOARDIX.CFG' same_inode=
}
run_save_window() {
	local trace=$work/window.run pid
	rm -f "$trace"
	(cd "$dir" && exec "${fixed[@]}" strace -qq -o "$trace" -e inject="$meddle_at" \
		"$bin" "$name" >"$work/meddle.out" 2>"$work/stderr") &
	pid=$!
	if ! await_stop "$trace" "$pid"; then
		status= out= err=
		checks=$((checks + 1))
		fail "$what: the run did not stop before call $window_line"
		return
	fi
	meddle_then "$pid" "$(pgrep -P "$pid")"
}
# Held after the write, up to the read-back: the read-back finds the save,
# which stays in the file as it was saved (never padded to the run's
# length), and the legacy content stays in the backup.
setup_save_after() {
	setup_save_window || return
	reason="changed by another program*; the old content is kept in HOARDIX.CFG.bak"
}
run_save_after() { run_save_window; }
check_save_after() {
	cmp -s "$dir/HOARDIX.CFG" "$want" || fail "$what: the file does not hold the save alone"
	cmp -s "$dir/HOARDIX.CFG.bak" "$sample" || fail "$what: the backup does not hold the legacy file"
}
# A rename save, held at each call up to the read-back's open: whether the
# run refuses or finds the save when it reads back, the save keeps the name
# and the legacy content, if it is not untouched in the file's other link,
# is in the backup.
setup_save_rename() {
	arg=rename.$arg
	setup_save_window || return
	reason="changed by another program*"
}
run_save_rename() { run_save_window; }
check_save_rename() {
	cmp -s "$dir/HOARDIX.CFG" "$want" || fail "$what: the file does not hold the save"
	[ "$(ls -A "$dir" | grep -cvx -e HOARDIX.CFG -e OTHER.CFG -e HOARDIX.CFG.bak)" = 0 ] ||
		fail "$what: files left: $(ls -A "$dir" | tr '\n' ' ')"
	cmp -s "$dir/OTHER.CFG" "$sample" || cmp -s "$dir/HOARDIX.CFG.bak" "$sample" ||
		fail "$what: no file holds the legacy content"
}

# A program that honours the lock and writes while the run holds it waits
# until the run is done: its content comes after the conversion, which is
# not lost (the backup has the legacy content).
setup_locked_writer() {
	have_strace || return
	plain_file
	other_content
	meddle_at=fsync:delay_enter=1000000:when=1 meddle_trace=fchmod,fsync
	meddle_after=fchmod meddle='flock HOARDIX.CFG cp "$want" HOARDIX.CFG'
	labelled=$want
}
run_locked_writer() { run_meddle; }

# A file in the lower layer of an overlay: opening it for writing would
# copy it up, which is no change.
setup_overlay() {
	mkdir -p "$dir/lower" "$dir/upper" "$dir/work" "$dir/merged"
	cp "$legacy" "$dir/lower/HOARDIX.CFG"
	mount -t overlay hoardix-test -o "lowerdir=$dir/lower,upperdir=$dir/upper,workdir=$dir/work" \
		"$dir/merged" 2>/dev/null ||
		{ skip "$what: overlay mounts are not allowed here"; return 1; }
	mounts+=("$dir/merged")
	file=merged/HOARDIX.CFG name=$file backup=merged/HOARDIX.CFG.bak
	same_inode=
}

# Every backup name is taken: the run fails before it changes anything.
setup_backups_full() {
	plain_file
	: >"$dir/HOARDIX.CFG.bak"
	(cd "$dir" && for n in $(seq 999); do : >"HOARDIX.CFG.bak.$n"; done)
	reason="no free backup name"
}

# The directory cannot be made durable after the commit: the conversion
# stands, and the run says what is not confirmed.
setup_directory_sync_fails() {
	have_strace || return
	plain_file
	prefix+=(strace -f -qq -o /dev/null -e trace=fsync,syncfs
		-e inject=fsync:error=EIO:when=2)
	notice="converted, but not confirmed on disk: Input/output error"
}

# A set-user-ID file converted by its owner, who has no privilege to keep
# the bit through a write: it is set after the content.
setup_set_id() {
	as_user $user_a || return
	chown $user_a "$dir"
	plain_file
	chown $user_a:$group_g "$dir/HOARDIX.CFG"
	chmod 6754 "$dir/HOARDIX.CFG"
	[ "$arg" != in-place ] || { ln "$dir/HOARDIX.CFG" "$dir/OTHER.CFG"; way=in-place; }
}

# A file with a capability, which any write takes away.
setup_capability() {
	plain_file
	setcap cap_net_raw+ep "$dir/HOARDIX.CFG" 2>/dev/null ||
		{ skip "$what: setcap does not work on $work"; return 1; }
	[ "$arg" != in-place ] || { ln "$dir/HOARDIX.CFG" "$dir/OTHER.CFG"; way=in-place; }
}

# inode flags a user sets (chattr) go with the content.
setup_inode_flags() {
	mount_image ext4 "$dir" || return
	plain_file
	chattr +dA "$dir/HOARDIX.CFG" 2>/dev/null ||
		{ skip "$what: chattr does not work here"; return 1; }
}
check_inode_flags() {
	[ "$(lsattr -d "$dir/HOARDIX.CFG" | cut -c1-22)" = "$(lsattr -d "$dir/HOARDIX.CFG.bak" | cut -c1-22)" ] ||
		fail "$what: flags [$(lsattr "$dir/HOARDIX.CFG")], the old file had [$(lsattr "$dir/HOARDIX.CFG.bak")]"
}

# A rootless container whose users map the overflow id: a file of a user
# outside the map shows as owned by that id, which a new file could be
# given, naming a stranger outside. The file stays the same file.
setup_overflow_owner() {
	plain_file
	chmod 0711 "$work"
	chmod 0777 "$dir"
	chown 5000:5000 "$dir/HOARDIX.CFG"
	chmod 0666 "$dir/HOARDIX.CFG"
	cp "$bin" "$dir/../tool-overflow" && chmod 0755 "$dir/../tool-overflow"
	tool=$dir/../tool-overflow
	way=in-place backup_mode=private
}
run_overflow_owner() {
	local pid
	rm -f "$work/go"
	mkfifo "$work/go"
	chmod 0666 "$work/go"
	(cd "$dir" && exec setpriv --reuid=100000 --regid=100000 --clear-groups \
		unshare --user bash -c 'read -r _ <"$1"; exec "$2" "$3"' go "$work/go" "$tool" "$name" \
		>"$work/ns.out" 2>"$work/stderr") &
	pid=$!
	for _ in $(seq 100); do
		[ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ] && break
		sleep 0.02
	done
	echo "0 100000 65536" >"/proc/$pid/uid_map" &&
		echo "0 100000 65536" >"/proc/$pid/gid_map" ||
		{ kill "$pid"; wait "$pid"; skip "$what: cannot map users of a user namespace"; return 1; }
	echo >"$work/go"
	wait "$pid"
	status=$?
	out=$(cat "$work/ns.out")$'\n'
	err=$(cat "$work/stderr")
	checks=$((checks + 1))
}

# FAT through FUSE: no links, no exchange, no chmod: in place, after a
# complete copy. exFAT through FUSE: a copy, then a rename over the file.
# A bind file system through FUSE: a link, then a rename over the file.
setup_fuse() {
	mount_image "$arg" "$dir" || return
	plain_file
	case $arg in
	fat) way=in-place ;;
	exfat) way=rename-copy ;;
	bindfs) ;;
	esac
}

# A network file system: checked at the server, locked as its client
# allows. sshfs has no exchange and no inode numbers of its own.
setup_network() {
	mount_image "$arg" "$dir" || return
	plain_file
	[ "$arg" != sshfs ] || way=rename-copy
}

# A directory that takes new names but never removes or renames one
# (chattr +a): in place, after a copy that has no name until it is whole.
setup_append_only() {
	mount_image ext4 "$dir" || return
	plain_file
	# The image goes with its flags when it is unmounted at the end.
	chattr +a "$dir" 2>/dev/null || { skip "$what: chattr does not work here"; return 1; }
	way=in-place
}
# A directory in which no name can change: no backup can be kept.
setup_immutable() {
	mount_image ext4 "$dir" || return
	plain_file
	chattr +i "$dir" 2>/dev/null || { skip "$what: chattr does not work here"; return 1; }
	reason="*immutable*"
}

# A file system that cannot exchange two names: the old file is linked as
# backup, then the new one renamed over it.
setup_no_exchange() {
	have_strace || return
	plain_file
	prefix+=(strace -f -qq -o /dev/null -e trace=renameat2
		-e inject=renameat2:error=EINVAL)
}

# Following a symbolic link fails: a failure, not a sign that it is none.
# Runs beforehand find the look at the link of each attempt to open the file
# for writing (there are two), so that both fail and nothing else does.
link_looks() {
	rm -rf "$dir.before"
	mkdir -p "$dir.before"
	dir=$dir.before setup_symlink
	(cd "$dir.before" && strace -f -qq -o "$work/looks" -e trace=newfstatat "$@" \
		"$bin" HOARDIX.CFG >/dev/null 2>&1)
	grep -n '"HOARDIX.CFG", {st_mode=S_IFLNK' "$work/looks" | cut -d: -f1
}
setup_link_unreadable() {
	have_strace || return
	local first second
	first=$(link_looks | head -n 1)
	[ -n "$first" ] || { fail "$what: no look at the link found"; return 1; }
	second=$(link_looks -e inject=newfstatat:error=EIO:when="$first" | head -n 1)
	setup_symlink
	prefix+=(strace -f -qq -o /dev/null -e trace=newfstatat -e inject=newfstatat:error=EIO:when="$first${second:++$((second - first))}")
}
check_link_unreadable() { check_symlink; }

# Reading whether the file has an ACL fails while its backup's rights are
# chosen: a failure, not "no ACL".
setup_acl_unreadable() {
	have_strace || return
	prefix+=(strace -f -qq -o /dev/null -e trace=fgetxattr
		-e inject=fgetxattr:error=EIO:when=1)
	setup_group_member
}

# The name is only ever opened as a path first: a device or FIFO put in its
# place is never opened.
setup_opened_by_path() {
	have_strace || return
	plain_file
	prefix+=(strace -f -qq -o "$work/opens" -e trace=open,openat)
}
check_opened_by_path() {
	grep '"HOARDIX.CFG"' "$work/opens" | grep -v O_PATH | grep -q . &&
		fail "$what: HOARDIX.CFG opened without O_PATH: $(grep '"HOARDIX.CFG"' "$work/opens" | grep -v O_PATH)"
}

# A directory that may not be read cannot be synced through its handle: its
# file system is.
check_drop_box() {
	[ "$arg" != synced ] || grep -q '^[0-9]* *syncfs(' "$work/synced" ||
		fail "$what: nothing made the directory durable"
}

# case[:arg] outcome
cases=(
	"plain converted"
	"owner_and_mode converted"
	"symlink converted"
	"hard_link converted"
	"backup_taken converted"
	"backups_taken_in_place converted"
	"long_name:ascii converted"
	"long_name:utf8 converted"
	"acl_xattr:rename converted"
	"acl_xattr:in-place converted"
	"default_acl converted"
	"group_member converted"
	"group_member:acl converted"
	"owner_not_in_group converted"
	"group_member_default_acl converted"
	"user_namespace converted"
	"setgid_unmapped converted"
	"drop_box converted"
	"bind_mount converted"
	"directory_unknown failed-unchanged"
	"no_new_files converted"
	"long_path converted"
	"long_path:link converted"
	"disk_full:rename failed-unchanged"
	"disk_full:in-place failed-unchanged"
	"disk_full:long-path failed-unchanged"
	"size_limit:default failed-unchanged"
	"size_limit:ignored failed-unchanged"
	"size_limit:in-place failed-unchanged"
	"no_random failed-unchanged"
	"editor_in_place failed-unchanged"
	"editor_rename failed-unchanged"
	"tail_change failed-unchanged"
	"coarse_times failed-unchanged"
	"gap_save:in-place failed-unchanged"
	"gap_save:rename failed-unchanged"
	"locked_writer converted"
	"overlay converted"
	"backups_full failed-unchanged"
	"directory_sync_fails converted"
	"drop_box:synced converted"
	"set_id:rename converted"
	"set_id:in-place converted"
	"capability:rename converted"
	"capability:in-place converted"
	"inode_flags converted"
	"overflow_owner converted"
	"fuse:fat converted"
	"fuse:exfat converted"
	"fuse:bindfs converted"
	"append_only converted"
	"immutable failed-unchanged"
	"no_exchange converted"
	"link_unreadable failed-unchanged"
	"acl_unreadable failed-unchanged"
	"opened_by_path converted"
	"long_name:bytes converted"
	"xfs_full failed-unchanged"
	"restore_fails failed-said"
	"far_future converted"
	"fifo refused-unchanged"
	"directory refused-unchanged"
	"bom:utf8 refused-unchanged"
	"bom:utf16le refused-unchanged"
	"bom:utf16be refused-unchanged"
	"fat_restore:pwrite64 failed-unchanged"
	"fat_restore:fsync failed-unchanged"
	"own_backup_name converted"
	"put_back:set-uid-group-member failed-unchanged"
	"put_back:capability-owner failed-unchanged"
)
# A read error at each read of the file in turn.
if [ -n "$nfs_root" ]; then
	:
elif strace -o /dev/null true 2>/dev/null; then
	mkdir "$work/count"
	cp "$wide" "$work/count/HOARDIX.CFG"
	(cd "$work/count" && strace -qq -o "$work/reads" -P "$work/count/HOARDIX.CFG" \
		-e trace=read "$bin" HOARDIX.CFG >/dev/null)
	for n in $(seq "$(grep -c '^read(' "$work/reads")"); do
		cases+=("read_error:$n refused-unchanged")
	done
else
	cases+=("read_error:1 refused-unchanged")
fi
# Without /proc: a sanitized build's runtime needs /proc itself, so the
# rows are for the program as shipped.
if ! grep -q __asan_init "$bin"; then
	cases+=("no_proc:empty converted" "no_proc:unmounted converted"
		"no_proc:symlink converted" "no_proc:no-empty-path converted")
fi
# A save while an in-place run is held at each call between its read of the
# legacy content and its first write, and after that write up to the
# read-back of the file.
window_trace=$work/window.trace
if strace -o /dev/null true 2>/dev/null; then
	mkdir "$work/window"
	cp "$sample" "$work/window/HOARDIX.CFG"
	ln "$work/window/HOARDIX.CFG" "$work/window/OTHER.CFG"
	(cd "$work/window" && "${fixed[@]}" strace -qq -o "$window_trace" "$bin" HOARDIX.CFG >/dev/null)
	read_at=$(grep -n '^read(.*HOUSE' "$window_trace" | tail -n 1 | cut -d: -f1)
	write_at=$(grep -n '^pwrite64(.*Hoardix Configuration' "$window_trace" | head -n 1 | cut -d: -f1)
	back_at=$(awk -v w="$write_at" 'NR > w && /^pread64\(/ { print NR; exit }' "$window_trace")
	opened_at=$(awk -v w="$write_at" 'NR > w && /^openat\(.*"HOARDIX.CFG"/ { print NR; exit }' "$window_trace")
	for ((n = read_at + 1; n < write_at; n++)); do
		cases+=("save_window:in-place.$n failed-unchanged")
	done
	for ((n = write_at + 1; n <= back_at; n++)); do
		cases+=("save_after:in-place.$n failed-said")
	done
	for ((n = read_at + 1; n <= opened_at; n++)); do
		[ "$n" = "$write_at" ] || cases+=("save_rename:$n failed-said")
	done
else
	cases+=("save_window:in-place.1 failed-unchanged")
fi

run_case() {
	local what=$1 outcome=$2 case arg dir name file legacy labelled backup
	local backup_mode way want line prefix tool before_list before_meta
	local before_inode before_type reason same_inode notice meddle meddle_at
	local meddle_after meddle_trace meddle_more
	case=$what arg=
	[[ $what != *:* ]] || { case=${what%%:*} arg=${what#*:}; }
	dir=$work/case-${what//:/-}
	name=HOARDIX.CFG file=HOARDIX.CFG legacy=$sample labelled=$converted
	backup=HOARDIX.CFG.bak backup_mode=same way=rename want= line=
	prefix=(timeout 30) tool=$bin reason="?*" same_inode=1 notice= meddle_more=
	mkdir -p "$dir"
	"setup_$case" || return

	before_list=$(listing)
	before_type=$(in_dir stat -c %F -- "$file")
	before_inode=$(inode_of "$file")
	before_meta=$(owner_mode "$file"; acl_of "$file"; xattrs_of "$file")
	rm -f "$work/before"
	! in_dir test -f "$file" || in_dir cp -- "$file" "$work/before"
	[ -n "$want" ] || want=$work/before

	if declare -F "run_$case" >/dev/null; then
		"run_$case"
	else
		run_in "$dir" "${prefix[@]}" "$tool" "$name"
	fi

	case $outcome in
	converted)
		expect_out "$what" "Conversion successful"
		if [ -n "$notice" ]; then
			[ "$err" = "HOARDIX_UPD: $name: $notice" ] ||
				fail "$what: said [$err] on standard error, expected [$notice]"
		else
			expect_quiet "$what"
		fi
		in_dir cmp -s -- "$file" "$labelled" ||
			fail "$what: the file is not the labelled file"
		[ "$(owner_mode "$file"; acl_of "$file"; xattrs_of "$file")" = "$before_meta" ] ||
			fail "$what: owner, mode, ACL or xattrs changed: was [$before_meta], now [$(owner_mode "$file"; acl_of "$file"; xattrs_of "$file")]"
		if [ -n "$backup" ]; then
			if ! in_dir cmp -s -- "$backup" "$work/before"; then
				fail "$what: $(short "$backup") does not hold the legacy file"
			elif [ "$backup_mode" = same ]; then
				[ "$(owner_mode "$backup"; acl_of "$backup")" = "$(owner_mode "$file"; acl_of "$file")" ] ||
					fail "$what: backup has [$(owner_mode "$backup"; acl_of "$backup")], the file [$(owner_mode "$file"; acl_of "$file")]"
			else
				not_wider "$backup" "$file" ||
					fail "$what: the backup [$(owner_mode "$backup"; acl_of "$backup")] is wider than the file [$(owner_mode "$file"; acl_of "$file")]"
			fi
		fi
		[ "$(listing)" = "$(printf '%s\n' $before_list "${backup##*/}" | sed '/^$/d' | sort | tr '\n' ' ')" ] ||
			fail "$what: beside the file was [$(short "$before_list")], now [$(short "$(listing)")], expected the backup $(short "${backup##*/}") only"
		if [ "$way" = in-place ]; then
			[ "$(inode_of "$file")" = "$before_inode" ] ||
				fail "$what: replaced by a new file, expected rewritten in place"
		elif [ "$way" = rename-copy ]; then
			[ "$(inode_of "$file")" != "$before_inode" ] ||
				fail "$what: rewritten in place, expected a new file renamed over it"
		else
			[ "$(inode_of "$file")" != "$before_inode" ] ||
				fail "$what: rewritten in place, expected a new file renamed over it"
			[ "$(inode_of "$backup")" = "$before_inode" ] ||
				fail "$what: the backup is not the old file itself"
		fi
		;;
	failed-said)
		# The file could not be kept whole, and the run says so.
		expect_out "$what" "$(write_failure "$name")"
		expect_reason "$what" "$name" "$reason"
		;;
	*)
		if [ "$outcome" = failed-unchanged ]; then
			expect_out "$what" "$(write_failure "$name")"
		else
			expect_out "$what" "$line"
		fi
		expect_reason "$what" "$name" "$reason"
		[[ $err != *"left behind"* ]] ||
			fail "$what: said a file is left behind: [$err]"
		[ "$(in_dir stat -c %F -- "$file")" = "$before_type" ] ||
			fail "$what: the file is now a $(in_dir stat -c %F -- "$file")"
		if [ "$before_type" = "regular file" ]; then
			in_dir cmp -s -- "$file" "$want" ||
				fail "$what: the file changed ($(in_dir head -c 40 -- "$file" | tr -d '\r' | head -1)...)"
			[ -z "$same_inode" ] || [ "$(inode_of "$file")" = "$before_inode" ] ||
				fail "$what: the file is no longer the same file"
			[ "$(owner_mode "$file"; acl_of "$file"; xattrs_of "$file")" = "$before_meta" ] ||
				fail "$what: the file's owner, mode, ACL or xattrs changed"
		fi
		[ "$(listing)" = "$before_list" ] ||
			fail "$what: beside the file was [$(short "$before_list")], now [$(short "$(listing)")]"
		;;
	esac
	! declare -F "check_$case" >/dev/null || "check_$case"
}

[ -z "$nfs_root" ] || cases=()
# HOARDIX_ROWS=REGEX runs only the rows it matches, and of what follows
# them only the rows and sweeps of the network file systems it matches
# (network:sshfs).
for row in "${cases[@]}"; do
	[[ -z ${HOARDIX_ROWS:-} || $row =~ $HOARDIX_ROWS ]] || continue
	run_case $row
done
rows_only=${HOARDIX_ROWS:+1}

# Two runs at once: exactly one converts, the other refuses, and the file
# ends labelled with one backup.
for round in $([ -n "$nfs_root$rows_only" ] || seq 25); do
	dir=$work/race
	rm -rf "$dir"
	mkdir "$dir"
	cp "$sample" "$dir/HOARDIX.CFG"
	(cd "$dir" && "$bin" HOARDIX.CFG >"$work/out1" 2>/dev/null) &
	(cd "$dir" && "$bin" HOARDIX.CFG >"$work/out2" 2>/dev/null) &
	wait
	checks=$((checks + 1))
	expect_same "race $round" "$dir/HOARDIX.CFG" "$converted"
	for o in out1 out2; do
		case $(cat "$work/$o") in
		"Conversion successful" | "$already" | "$unreadable" | \
			"$(write_failure HOARDIX.CFG)") ;;
		*) fail "race $round: printed [$(cat "$work/$o")]" ;;
		esac
	done
	[ "$(cat "$work/out1" "$work/out2" | grep -cx 'Conversion successful')" = 1 ] ||
		fail "race $round: printed [$(cat "$work/out1")] and [$(cat "$work/out2")], expected one success"
	[ "$(ls -A "$dir" | tr '\n' ' ')" = "HOARDIX.CFG HOARDIX.CFG.bak " ] ||
		fail "race $round: files left: $(ls -A "$dir" | tr '\n' ' ')"
	expect_same "race $round backup" "$dir/HOARDIX.CFG.bak" "$sample"
done

# The file swapped out at the commit cannot be checked (EIO), and the swap
# cannot be undone ($undo: EIO, or EROFS): the file is converted, and the
# run says so, where the file it replaced is, and both causes, the first
# first; the backup stays.
if [ -n "$nfs_root$rows_only" ]; then
	:
elif strace -o /dev/null true 2>/dev/null; then
	for undo in EIO:"Input/output error" EROFS:"Read-only file system"; do
		what="exchange not undone (${undo%%:*})" dir=$work/undo
		rm -rf "$dir" && mkdir "$dir"
		cp "$sample" "$dir/HOARDIX.CFG"
		(cd "$dir" && strace -f -qq -o "$work/undo.looks" -e trace=statx "$bin" HOARDIX.CFG >/dev/null 2>&1)
		n=$(grep -n 'HOARDIX_UPD-[0-9a-f]*\.tmp"' "$work/undo.looks" | head -n 1 | cut -d: -f1)
		rm -rf "$dir" && mkdir "$dir" && cp "$sample" "$dir/HOARDIX.CFG"
		run_in "$dir" strace -f -qq -o /dev/null -e trace=statx,renameat2 \
			-e inject=statx:error=EIO:when="$n" -e inject=renameat2:error="${undo%%:*}":when=2 \
			"$bin" HOARDIX.CFG
		expect_out "$what" "Conversion successful"
		case $err in
		"HOARDIX_UPD: HOARDIX.CFG: converted, but the file it replaced is kept in HOARDIX.CFG.HOARDIX_UPD-"*".tmp (Input/output error, and it could not be swapped back: ${undo#*:})") ;;
		*) fail "$what: said [$err]" ;;
		esac
		expect_same "$what" "$dir/HOARDIX.CFG" "$converted"
		expect_same "$what: backup" "$dir/HOARDIX.CFG.bak" "$sample"
		expect_same "$what: the file replaced" "$(ls "$dir"/*.tmp)" "$sample"
	done
else
	skip "an exchange that cannot be undone: strace cannot trace here"
fi

# only_whole WHAT DIR: every file in DIR holds complete legacy or complete
# labelled content; a temporary file may also be empty (made by name where
# the file system has no unnamed files, and killed before its one write),
# and a file rewritten in place may be neither while its backup holds the
# legacy content.
only_whole() {
	local f
	for f in "$2"/*; do
		cmp -s "$f" "$sample" || cmp -s "$f" "$converted" && continue
		[[ $f == *.tmp ]] && [ ! -s "$f" ] && continue
		[ "$way" = in-place ] && [ "${f##*/}" = HOARDIX.CFG ] &&
			cmp -s "$2/HOARDIX.CFG.bak" "$sample" && continue
		fail "$1: ${f##*/} holds neither complete content"
	done
}

# between_renames WHAT DIR: killed between the two renames of a commit
# where names cannot be swapped, the file has lost its name, the legacy
# content has its backup name (and a temporary one) and the labelled
# content a temporary name; the user gives that one the file's name, as
# the README says.
between_renames() {
	local tmp
	if cmp -s "$2/HOARDIX.CFG.bak" "$sample"; then
		for tmp in "$2"/*.tmp; do
			cmp -s "$tmp" "$converted" || continue
			mv "$tmp" "$2/HOARDIX.CFG"
			gaps=$((gaps + 1))
			return
		done
	fi
	fail "$1: the file is gone, and no backup and temporary file hold the two contents"
}

# calls_from TRACE [PATTERN]: the system calls that strace wrote to TRACE,
# from the first line that matches PATTERN on, one a line as "NAME N CALL":
# the Nth call of NAME in the run, as strace wrote it.
calls_from() {
	sed -E 's/^[0-9]+ +//' "$1" | awk -v pat="${2:-}" '
		{ name = $0; sub(/\(.*/, "", name) }
		name !~ /^[a-z_0-9]+$/ { next }
		{ n[name]++ }
		on || $0 ~ pat { on = 1; print name, n[name], $0 }'
}

# same_tmps DIR FILE: $same, how many temporary names in DIR are names of
# FILE.
same_tmps() {
	local t
	same=0
	for t in "$1"/*.tmp; do
		[ "$t" -ef "$2" ] && same=$((same + 1))
	done
	return 0
}

# kill_sweep SETUP [KIND]: killed at every system call of a run in turn, on
# a file system of KIND (mount_image) or the test's own. Every file is then
# whole (only_whole), the file is there, and beside it stand at most one
# backup and two temporary files (the new content, and where the file
# system has no links and no unnamed files, the backup copy being made). Replaced by a new file, a second run then
# leaves it labelled, one file of its own, with its legacy content beside
# it.
kill_sweep() {
	local setup=setup_$1 kind=${2:-} what="kill ($1${2:+ on $2})"
	local dir=$work/kill legacy=$sample way=rename calls sys n kills=0 left f gaps=0 from= tmps same
	# A kill stops the run where it is: up to there it ran as the run that
	# is not killed does, which the sanitizers check in full. Under them,
	# one sweep remains, for the runs after a kill that find what it left;
	# the other file systems' kills are the native build's.
	if [ -n "$sanitized" ] && { [ "$1" != plain ] || [ -n "$kind" ]; }; then
		echo "$what: left to the build without sanitizers: up to each kill, the run is the undisturbed one"
		return
	fi
	if [ -n "$kind" ]; then
		dir=$work/kill-$kind
		mount_image "$kind" "$dir" || return
		case $kind in fat) way=in-place ;; esac
		# Where each call costs much, from the first call that names the
		# file.
		case $kind in sshfs | nfs*) from='^openat\(.*"HOARDIX\.CFG"' ;; esac
	fi
	run_fresh() {
		if [ -n "$kind" ]; then rm -rf "${dir:?}"/*; else rm -rf "$dir" && mkdir "$dir"; fi
		"$setup"
	}
	run_fresh
	(cd "$dir" && strace -f -qq -o "$work/calls" "$bin" HOARDIX.CFG >/dev/null 2>&1)
	calls=$(calls_from "$work/calls" "$from")
	[ -n "$calls" ] || fail "$what: strace recorded no system call"
	while read -r sys n _; do
		{
			run_fresh
			(cd "$dir" && strace -f -qq -o /dev/null -e trace="$sys" \
				-e inject="$sys":signal=KILL:when=$n "$bin" HOARDIX.CFG; true) >/dev/null 2>&1
			checks=$((checks + 1))
			kills=$((kills + 1))
			f=$dir/HOARDIX.CFG
			[ -e "$f" ] || [ "$way" != rename ] || between_renames "$what at $sys #$n" "$dir"
			[ -f "$f" ] || fail "$what at $sys #$n: the file is gone"
			only_whole "$what at $sys #$n" "$dir"
			# With the shell's own commands: where each process
			# costs much (User-mode Linux), they are most of a kill.
			left= tmps=0
			for left in "$dir"/* "$dir"/.[!.]*; do
				case ${left##*/} in
				HOARDIX.CFG | OTHER.CFG | HOARDIX.CFG.bak | '.[!.]*') ;;
				*) [[ ${left##*/} =~ ^HOARDIX\.CFG\.HOARDIX_UPD-[0-9a-f]{16}\.tmp$ ]] &&
					tmps=$((tmps + 1)) || { tmps=3 && break; } ;;
				esac
			done
			[ "$tmps" -le 2 ] ||
				fail "$what at $sys #$n: files left: $(ls -A "$dir" | tr '\n' ' ')"
			[ ! -e "$dir/OTHER.CFG" ] || [ "$f" -ef "$dir/OTHER.CFG" ] ||
				fail "$what at $sys #$n: the hard links were split"
			[ "$way" = rename ] || continue
			(cd "$dir" && "$bin" HOARDIX.CFG >/dev/null 2>&1)
			# Killed between the new file's second link and the removal
			# of its temporary name (where rename cannot refuse to
			# replace), the temporary name is a second name of it.
			cmp -s "$f" "$converted" && same_tmps "$dir" "$f" &&
				[ "$(stat -c %h "$f")" = $((1 + same)) ] ||
				fail "$what at $sys #$n, run again: the file is not the labelled file alone"
			for left in "$dir"/*; do
				cmp -s "$left" "$sample" && continue 2
			done
			fail "$what at $sys #$n, run again: no file holds the legacy content"
		}
	done <<<"$calls"
	[ "$gaps" = 0 ] && gaps= || gaps=" ($gaps between the two renames)"
	echo "$what: killed at each of $kills system calls in turn$gaps"
}
# pause_sweep KIND: the run stops after each system call from its read of
# the file to its end, in turn, and meanwhile a second client saves the
# file without a lock: in place, or by renaming a new file over the name.
# That save is never lost: a success leaves it in the file, made after the
# conversion, and the legacy content in the backup; a failure says the file
# was changed by another program, and leaves the save in the file or names
# where it is. Whatever the client cached, the run must see the server's
# file.
pause_sweep() {
	local kind=$1 from=${2:-'read\(.*HOUSE'} what="pause ($1)" dir=$work/pause-$1 server peer want reason
	local calls sys n save pid tracee pauses=0 held f
	mount_image "$kind" "$dir" || return
	server=$(server_of "$dir") peer=$(peer_of "$dir")
	other_content
	cp "$sample" "$dir/HOARDIX.CFG"
	(cd "$dir" && "${fixed[@]}" strace -qq -o "$work/pause.calls" "$bin" HOARDIX.CFG >/dev/null 2>&1)
	# Up to the outcome line: what a sanitizer's runtime does at exit is
	# not the run's, and is not the same in every run.
	calls=$(calls_from "$work/pause.calls" "$from" |
		awk '{ print } $3 ~ /^write\(1,/ { exit }' | grep -v '^exit_group ')
	[ -n "$calls" ] || fail "$what: strace recorded no read of the file"
	while read -r sys n _; do
		for save in in-place rename; do
			rm -rf "${dir:?}"/*
			cp "$sample" "$dir/HOARDIX.CFG"
			rm -f "$work/pause.trace"
			(cd "$dir" && exec "${fixed[@]}" strace -qq -o "$work/pause.trace" -e trace="$sys" \
				-e inject="$sys":signal=STOP:when="$n" "$bin" HOARDIX.CFG \
				>"$work/pause.out" 2>"$work/stderr") &
			pid=$!
			if ! await_stop "$work/pause.trace" "$pid"; then
				fail "$what after $sys #$n: the run did not stop there"
				continue
			fi
			tracee=$(pgrep -P "$pid")
			if [ "$save" = in-place ]; then
				cat "$want" >"$peer/HOARDIX.CFG"
			else
				cp "$want" "$peer/new.cfg" && mv "$peer/new.cfg" "$peer/HOARDIX.CFG"
			fi
			[ -z "$tracee" ] || kill -CONT "$tracee"
			wait "$pid"
			pauses=$((pauses + 1)) checks=$((checks + 1))
			out=$(<"$work/pause.out") err=$(<"$work/stderr")
			what="pause ($kind) after $sys #$n, saved $save"
			# Through the server's own directory: no client's cache.
			case $out in
			"Conversion successful")
				cmp -s "$server/HOARDIX.CFG" "$want" ||
					fail "$what: converted, and the save is not in the file"
				cmp -s "$server/HOARDIX.CFG.bak" "$sample" ||
					fail "$what: converted, and the backup is not the legacy file"
				;;
			"$(write_failure HOARDIX.CFG)")
				[[ $err == *"changed by another program"* ]] ||
					fail "$what: failed with [$err]"
				cmp -s "$server/HOARDIX.CFG" "$want" || {
					held=
					for f in "$server"/*; do
						cmp -s "$f" "$want" && [[ $err == *"${f##*/}"* ]] && held=1
					done
					[ -n "$held" ] || fail "$what: the save is not in the file, nor in a file named [$err]"
				}
				;;
			*) fail "$what: printed [$out]" ;;
			esac
			for f in "$server"/*; do
				case ${f##*/} in
				HOARDIX.CFG) ;;
				HOARDIX.CFG.bak) cmp -s "$f" "$sample" ||
					fail "$what: HOARDIX.CFG.bak is not the legacy file" ;;
				*) [[ $err == *"${f##*/}"* ]] ||
					fail "$what: ${f##*/} is left, and not named: [$err]" ;;
				esac
			done
			what="pause ($kind)"
		done
	done <<<"$calls"
	echo "$what: a save at each of $pauses pauses in turn"
}

# The network file systems: sshfs here, NFS in User-mode Linux (below).
# A second client's save at each pause: on sshfs always; on NFSv3 (two
# clients) at each pause of the commit, from its first rename on; the whole
# run on NFS, which takes about 25 minutes, with HOARDIX_PAUSE_SWEEP=on.
# "only" runs the pauses alone.
network_rows() {
	local kind
	for kind in "$@"; do
		if [ "${HOARDIX_PAUSE_SWEEP:-}" != only ]; then
			run_case "network:$kind" converted
			kill_sweep plain "$kind"
		fi
		if [ "$kind" = sshfs ] || [ "${HOARDIX_PAUSE_SWEEP:-off}" != off ]; then
			pause_sweep "$kind"
		elif [ "$kind" = nfs3 ]; then
			pause_sweep "$kind" '^renameat2\('
		fi
	done
}

if [ -n "$nfs_root" ]; then
	# shellcheck disable=SC2086
	network_rows $nfs_kinds
	finish
fi
if [ -n "$rows_only" ]; then
	[[ ! network:sshfs =~ $HOARDIX_ROWS ]] || network_rows sshfs
	finish
fi

if strace -o /dev/null true 2>/dev/null; then
	kill_sweep plain          # a new file, exchanged
	kill_sweep hard_link      # in place, after a copy
	kill_sweep plain bindfs   # a link as backup, then a rename over
	kill_sweep plain exfat    # a copy as backup, then a rename over
	kill_sweep plain fat      # in place, after a copy made by name
	network_rows sshfs
else
	skip "kills at every system call: strace cannot trace here"
fi

[ "$part" = local ] || nfs_in_uml

finish
