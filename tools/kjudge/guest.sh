#!/bin/busybox sh
# /init of the judge's guest: brings the disks up, runs the batch the host wrote into /batch/run.sh
# and hands /out back as a tar on the result disk. Runs under busybox only.
/bin/busybox mkdir -p /proc /sys /dev /tmp /out /bin /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec >/dev/console 2>&1

# Shortly before the host gives up on a guest still running, the console shows where it is stuck.
for arg in $(cat /proc/cmdline); do
    case $arg in
    kjudge.watchdog=*)
        (sleep "${arg#*=}" && echo "kjudge-guest: still running; the blocked tasks:" && echo w >/proc/sysrq-trigger) &
        ;;
    esac
done

# The kernel asks /sbin/modprobe for crypto helpers; every module is loaded here instead.
echo /bin/true >/proc/sys/kernel/modprobe

kj_die() {
    echo "kjudge-guest: $*"
    poweroff -f
}

# The block device whose virtio serial is $1 ("" when it has not shown up).
kj_disk() {
    for d in /sys/block/vd*; do
        [ -e "$d/serial" ] || continue
        if [ "$(cat "$d/serial")" = "$1" ]; then
            echo "/dev/${d##*/}"
            return
        fi
    done
}

# Waits up to ten seconds for a device node.
kj_wait() {
    n=0
    while [ ! -b "$1" ]; do
        n=$((n + 1))
        [ $n -gt 100 ] && return 1
        usleep 100000
    done
}

# kj_dev SERIAL PART: the device of a disk or of its partition PART (0: the whole disk).
kj_dev() {
    n=0
    while :; do
        d=$(kj_disk "$1")
        [ -n "$d" ] && break
        n=$((n + 1))
        [ $n -gt 100 ] && return 1
        usleep 100000
    done
    if [ "$2" != 0 ]; then
        d="${d}$2"
    fi
    kj_wait "$d" || return 1
    echo "$d"
}

# kj_mount JOB SERIAL PART FSTYPE OPTIONS: mounts on /mnt/JOB; the failure lands in /out/JOB.err.
kj_mount() {
    dev=$(kj_dev "$2" "$3") || {
        echo "disk $2 partition $3 not found" >>"/out/$1.err"
        return 1
    }
    mkdir -p "/mnt/$1"
    # loud: busybox mounts silently by default, and the driver then keeps its reasons to itself
    mount -t "$4" -o "loud,$5" "$dev" "/mnt/$1" 2>>"/out/$1.err"
}

kj_umount() {
    cd /
    sync
    umount "/mnt/$1" 2>>"/out/$1.err"
}

# kj_each FUNCTION: calls FUNCTION with the NUL-separated names of stdin as arguments, 64 at a time,
# in order (busybox xargs -0 garbles names once they take more than one command line).
kj_each() {
    local fn=$1 each_rc=0 name
    set --
    while IFS= read -r -d '' name; do
        set -- "$@" "$name"
        if [ $# -ge 64 ]; then
            "$fn" "$@" || each_rc=1
            set --
        fi
    done
    if [ $# -gt 0 ]; then
        "$fn" "$@" || each_rc=1
    fi
    return $each_rc
}

kj_stats() { stat -c '%i %h %s %f %u %g' "$@"; }
kj_sums() { sha256sum "$@"; }
kj_links() { stat -c '%N' "$@"; }

# kj_list JOB RSRC: the raw listing of /mnt/JOB (names NUL-separated; one line per name elsewhere,
# in the same order). The host turns it into the sorted listing.
kj_list() {
    cd "/mnt/$1" || return 1
    find . -mindepth 1 -print0 >"/out/$1.names" 2>>"/out/$1.err" || return 1
    kj_each kj_stats <"/out/$1.names" >"/out/$1.stats" 2>>"/out/$1.err" || return 1
    find . -mindepth 1 -type f -print0 | kj_each kj_sums >"/out/$1.sums" 2>>"/out/$1.err" || return 1
    find . -mindepth 1 -type l -print0 | kj_each kj_links >"/out/$1.links" 2>>"/out/$1.err" || return 1
    if [ "$2" = 1 ]; then
        find . -mindepth 1 -type f -exec stat -c '%s' '{}/rsrc' ';' \
            -exec sha256sum '{}/rsrc' ';' >"/out/$1.rsrc" 2>>"/out/$1.err" || return 1
    fi
    cd /
}

# kj_job JOB KIND ...: runs one job; its status goes to /out/JOB.rc and the kernel's lines since the
# last job to /out/JOB.dmesg.
kj_job() {
    job=$1
    kind=$2
    shift 2
    echo "kjudge-guest: job $job ($kind)"
    : >"/out/$job.err"
    rc=0
    case $kind in
    list) # SERIAL PART FS OPTIONS RSRC
        if kj_mount "$job" "$1" "$2" "$3" "$4"; then
            kj_list "$job" "$5" || rc=3
            kj_umount "$job" || rc=4
        else
            rc=2
        fi
        ;;
    copyin) # SERIAL PART FS OPTIONS INPUT DEST SCRIPT
        if kj_mount "$job" "$1" "$2" "$3" "$4"; then
            in=$(kj_dev "$5" 0)
            mkdir -p "/mnt/$job$6" 2>>"/out/$job.err" &&
                tar -xf "$in" -C "/mnt/$job$6" 2>>"/out/$job.err" || rc=3
            if [ $rc = 0 ] && [ -n "$7" ]; then
                (cd "/mnt/$job" && KJ_MNT="/mnt/$job" sh "$7") >"/out/$job.out" 2>>"/out/$job.err" || rc=5
            fi
            kj_umount "$job" || rc=4
        else
            rc=2
        fi
        ;;
    script) # SERIAL PART FS OPTIONS SCRIPT
        if kj_mount "$job" "$1" "$2" "$3" "$4"; then
            (cd "/mnt/$job" && KJ_MNT="/mnt/$job" sh "$5") >"/out/$job.out" 2>>"/out/$job.err" || rc=5
            kj_umount "$job" || rc=4
        else
            rc=2
        fi
        ;;
    *)
        rc=9
        ;;
    esac
    echo $rc >"/out/$job.rc"
    dmesg -c >"/out/$job.dmesg"
}

for m in $(cat /batch/modules); do
    insmod "/modules/$m" || echo "kjudge-guest: insmod $m failed"
done
dmesg -c >/out/boot.dmesg

result=$(kj_dev kjresult 0) || kj_die "no result disk"
. /batch/run.sh
echo done >/out/done
cd /out && tar -cf "$result" . || kj_die "the results do not fit the result disk"
sync
poweroff -f
