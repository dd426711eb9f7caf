# The VM's root for a release, made once and kept. Sourced.
#   vm_make_root ROOTS RELEASE SOURCE_DIR DEBIAN_ROOT_VM_OPTION...
# Sets vm_root_dir to ROOTS/RELEASE-amd64-vm, made there by
# scripts/roots/debian-root vm if missing, from a copy of ROOTS/RELEASE-amd64-base
# where that root is kept (a minimal debootstrap, which saves making one).
vm_make_root() {
    local roots=$1 release=$2 source=$3 start=$SECONDS
    shift 3
    vm_root_dir=$roots/$release-amd64-vm
    mkdir -p "$roots"
    (
        flock 9
        # A whole root with all it needs is kept as it is (debian-root vm adds
        # python3 to one kept from before it was needed).
        [ -f "$vm_root_dir/etc/systemd/system/cirrova-job.service" ] &&
            [ -x "$vm_root_dir/usr/bin/python3" ] && exit 0
        echo "vm: making $vm_root_dir (once; it is kept)"
        if [ ! -e "$vm_root_dir" ] && [ -x "$roots/$release-amd64-base/usr/bin/apt-get" ]; then
            cp -a "$roots/$release-amd64-base" "$vm_root_dir.partial"
            mv "$vm_root_dir.partial" "$vm_root_dir"
        fi
        "$source/scripts/roots/debian-root" vm "$@" "$vm_root_dir"
        echo "vm: $vm_root_dir made in $((SECONDS - start)) s"
    ) 9>"$vm_root_dir.lock"
}

# The same root with RELEASE-backports' kernel in place of the release's,
# made once and kept beside it:
#   vm_make_backports_root ROOTS RELEASE SOURCE_DIR
# Sets vm_root_dir to ROOTS/RELEASE-amd64-vm-bpo, made from a copy of
# ROOTS/RELEASE-amd64-vm (made first if missing) with the backports suite and
# its linux-image-amd64 (the meta packages, which bring the image's split
# packages, linux-base-, linux-binary- and linux-modules-VERSION), its
# initramfs made in the root; the release's kernel is purged, so that the
# VM boots the backports one. The copy is made aside and moved into place
# when whole: a root there is whole.
vm_make_backports_root() {
    local roots=$1 release=$2 source=$3 start=$SECONDS base dir
    vm_make_root "$roots" "$release" "$source" --release "$release" || return 1
    base=$vm_root_dir
    dir=$roots/$release-amd64-vm-bpo
    vm_root_dir=$dir
    (
        flock 9
        [ -d "$dir" ] && exit 0
        echo "vm: making $dir from $base (once; it is kept)"
        rm -rf "$dir.partial"
        cp -a "$base" "$dir.partial"
        echo "deb http://deb.debian.org/debian $release-backports main" \
            >"$dir.partial/etc/apt/sources.list.d/backports.list"
        # shellcheck disable=SC2016 # expanded in the root
        "$source/scripts/roots/debian-root" run "$dir.partial" sh -c '
            set -e
            old=$(dpkg-query -W -f "\${Package}\n" "linux-image-[0-9]*")
            apt-get update -q
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
                -t "$1-backports" linux-image-amd64
            new=$(dpkg-query -W -f "\${Package}\n" "linux-image-[0-9]*" | grep -vxF "$old")
            [ -n "$new" ] || { echo "no kernel came from $1-backports" >&2; exit 1; }
            DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $old
            apt-get clean' sh "$release" >"$dir.log" 2>&1 || {
            tail -n 20 "$dir.log" >&2
            echo "vm: installing $release-backports' kernel into $dir failed" >&2
            exit 1
        }
        ls "$dir.partial"/boot/vmlinuz-* "$dir.partial"/boot/initrd.img-* >>"$dir.log"
        mv "$dir.partial" "$dir"
        echo "vm: $dir made in $((SECONDS - start)) s"
    ) 9>"$dir.lock"
}
