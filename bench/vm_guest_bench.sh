#!/bin/bash
# Runs as root in the VM (cirrova-job.service; bench/vm_bench.sh), the job
# disk's directory as argument, holding cirrova.deb, meta_bench, RUNS and
# KERNEL (the kernel's driver: ntfs3, or ntfs, the read-write one of Linux
# 7.2 and later, which takes mount -i -t ntfs: without -i, mount.ntfs is
# ntfs-3g's). One volume, virtio-bench: a 1 GiB placeholder file with its
# data local (big) and an empty directory (tree) that it fills with 50,000
# plain files through the kernel's driver first. Then, alternating it and
# ntfs-3g (with the plugin) RUNS times each, on a fresh mount with the page
# cache dropped: the read of big whole, and a walk of lstat and lgetxattr
# over tree. Prints "fact ..." lines, then "run DRIVER read|walk SECONDS".
set -euo pipefail
JOB=$1
DISK=$(realpath /dev/disk/by-id/virtio-bench)
ENTRIES=50000
DIR=/mnt/bench
KERNEL=$(cat "$JOB/KERNEL" 2>/dev/null || echo ntfs3)
echo "fact kernel $(uname -r); $KERNEL: $(modinfo -F description "$KERNEL"); ntfs-3g $(dpkg-query -W -f='${Version}' ntfs-3g)"
DEBIAN_FRONTEND=noninteractive dpkg -i "$JOB/cirrova.deb" >/dev/null
mkdir -p "$DIR"
now() { date +%s.%N; }
mount_with() {
    case $1 in
    ntfs3) mount -t ntfs3 "$DISK" "$DIR" ;;
    ntfs) mount -i -t ntfs "$DISK" "$DIR" ;;
    ntfs-3g) ntfs-3g "$DISK" "$DIR" ;;
    esac
    sync
    echo 3 >/proc/sys/vm/drop_caches
}
# Waits for the driver's process, which holds the disk, to end.
unmount() {
    local held
    mapfile -t held < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$DISK" 2>/dev/null | sed 's|/fd/.*||' | sort -u)
    umount "$DIR"
    for proc in "${held[@]}"; do
        while [ -e "$proc" ]; do sleep 0.1; done
    done
}
mount_with "$KERNEL"
"$JOB/meta_bench" create "$DIR/tree" "$ENTRIES" >/dev/null
unmount
for i in $(seq 1 "$(cat "$JOB/RUNS")"); do
    # Alternating, and which driver goes first flips every run.
    if [ $((i % 2)) -eq 1 ]; then order="$KERNEL ntfs-3g"; else order="ntfs-3g $KERNEL"; fi
    for driver in $order; do
        mount_with "$driver"
        start=$(now)
        cat "$DIR/big" >/dev/null
        echo "run $driver read $(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')"
        unmount
        mount_with "$driver"
        echo "run $driver walk $("$JOB/meta_bench" lstat-xattr "$DIR/tree" "$ENTRIES" | cut -d' ' -f3)"
        unmount
    done
done
