#!/bin/bash
# Runs as root in the VM (cirrova-job.service; bench/vm_bench.sh), the job
# disk's directory as argument, holding cirrova.deb, meta_bench and RUNS.
# One volume, virtio-bench: a 1 GiB placeholder file with its data local
# (big) and an empty directory (tree) that it fills with 50,000 plain files
# through ntfs3 first. Then, alternating ntfs3 and ntfs-3g (with the
# plugin) RUNS times each, on a fresh mount with the page cache dropped:
# the read of big whole, and a walk of lstat and lgetxattr over tree.
# Prints "run DRIVER read|walk SECONDS" lines.
set -euo pipefail
JOB=$1
DISK=$(realpath /dev/disk/by-id/virtio-bench)
ENTRIES=50000
DIR=/mnt/bench
DEBIAN_FRONTEND=noninteractive dpkg -i "$JOB/cirrova.deb" >/dev/null
mkdir -p "$DIR"
now() { date +%s.%N; }
mount_with() {
    case $1 in
    ntfs3) mount -t ntfs3 "$DISK" "$DIR" ;;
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
mount_with ntfs3
"$JOB/meta_bench" create "$DIR/tree" "$ENTRIES" >/dev/null
unmount
for i in $(seq 1 "$(cat "$JOB/RUNS")"); do
    # Alternating, and which driver goes first flips every run.
    if [ $((i % 2)) -eq 1 ]; then order="ntfs3 ntfs-3g"; else order="ntfs-3g ntfs3"; fi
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
