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
