#!/usr/bin/env python3
"""Where a driver's instructions go: a callgrind profile of ntfs-3g or
lowntfs-3g split into the plugin, the library work the plugin asks for, the
driver's own reparse handling and the rest.

    callgrind_split.py OPS PLACEHOLDER_PROFILE [PLAIN_PROFILE]
    callgrind_split.py --row LABEL OPS PLACEHOLDER_PROFILE PLAIN_PROFILE

--row prints one line of a Markdown table; --row-header prints its head.

OPS is the number of requests in each profile (the same workload on the
placeholder and on the plain file or directory). Profiles must be written
with --compress-strings=no --compress-pos=no.

- plugin: instructions executed in ntfs-plugin-9000001a.so itself;
- library work for the plugin: what the plugin's calls cost (ntfs_attr_open,
  ntfs_attr_pread, ntfs_readdir, ... with everything they call);
- driver's reparse handling: the driver's calls to ntfs_get_reparse_point,
  made for every request on a reparse point to find the plugin and hand it
  the reparse data (reading and validating the reparse attribute);
- rest: the FUSE request loop, path lookup, inode open and close, times.
"""
import collections
import sys

PLUGIN = "ntfs-plugin-9000001a.so"
DRIVER_NAMES = ("ntfs-3g", "lowntfs-3g")


def parse(path):
    self_cost = collections.Counter()  # (object, function) -> Ir
    calls = collections.Counter()  # (caller object, callee) -> inclusive Ir
    call_counts = collections.Counter()
    total = 0
    ob = fn = cfn = None
    pending_call = None
    for line in open(path):
        line = line.rstrip("\n")
        if not line:
            continue
        if pending_call is not None:
            cost = int(line.split()[1]) if len(line.split()) > 1 else 0
            calls[pending_call] += cost
            pending_call = None
            continue
        if line.startswith("ob="):
            ob = line[3:]
        elif line.startswith("fn="):
            fn = line[3:]
        elif line.startswith("cfn="):
            cfn = line[4:]
        elif line.startswith("calls="):
            call_counts[(ob, cfn)] += int(line[6:].split()[0])
            pending_call = (ob, fn, cfn)
        elif line.startswith("totals:") or line.startswith("summary:"):
            total = int(line.split()[1])
        elif line[0].isdigit() or line[0] in "+-":
            fields = line.split()
            if len(fields) > 1:
                self_cost[(ob, fn)] += int(fields[1])
    return total, self_cost, calls, call_counts


def is_driver(ob):
    return ob is not None and ob.rsplit("/", 1)[-1] in DRIVER_NAMES


def split(path):
    total, self_cost, calls, counts = parse(path)
    by_object = collections.Counter()
    for (ob, _), cost in self_cost.items():
        by_object[ob.rsplit("/", 1)[-1] if ob else "?"] += cost
    plugin_self = sum(c for (ob, _), c in self_cost.items() if ob and ob.endswith(PLUGIN))
    # Calls made from the plugin's functions to anything outside it.
    plugin_callees = sum(c for (ob, fn, cfn), c in calls.items()
                         if ob and ob.endswith(PLUGIN) and not cfn.startswith("(anonymous"))
    reparse = sum(c for (ob, fn, cfn), c in calls.items()
                  if is_driver(ob) and cfn == "ntfs_get_reparse_point")
    reparse_calls = sum(n for (ob, cfn), n in counts.items()
                        if is_driver(ob) and cfn == "ntfs_get_reparse_point")
    # What the driver asked of the plugin, and of the library directly.
    requests = collections.Counter()
    for (ob, cfn), n in counts.items():
        if is_driver(ob) and (cfn.startswith("(anonymous namespace)::cirrova_")
                              or cfn in ("ntfs_attr_pread", "ntfs_attr_pwrite", "ntfs_readdir",
                                         "ntfs_create", "ntfs_delete")):
            requests[cfn.split("::")[-1].split("(")[0]] += n
    return {
        "requests": requests,
        "total": total,
        "plugin": plugin_self,
        "library for the plugin": plugin_callees,
        "driver's reparse handling": reparse,
        "rest": total - plugin_self - plugin_callees - reparse,
        "reparse lookups": reparse_calls,
        "objects": by_object,
    }


ROW_HEADER = ("| workload | placeholder Ir/request | plain Ir/request | ratio | plugin "
              "| library for the plugin | driver's reparse handling | reparse lookups/request |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|")


def print_row(label, ops, cloud_path, plain_path):
    cloud, plain = split(cloud_path), split(plain_path)

    def share(part):
        return f"{cloud[part] / ops:,.0f} ({100 * cloud[part] / cloud['total']:.2f}%)"

    parts = " | ".join(share(p) for p in ("plugin", "library for the plugin",
                                          "driver's reparse handling"))
    print(f"| {label} | {cloud['total'] / ops:,.0f} | {plain['total'] / ops:,.0f} "
          f"| {cloud['total'] / plain['total']:.3f} | {parts} "
          f"| {cloud['reparse lookups'] / ops:.2f} |")


def main(argv):
    if len(argv) == 2 and argv[1] == "--row-header":
        print(ROW_HEADER)
        return
    if len(argv) == 6 and argv[1] == "--row":
        print_row(argv[2], int(argv[3]), argv[4], argv[5])
        return
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    ops = int(argv[1])
    cloud = split(argv[2])
    plain = split(argv[3]) if len(argv) == 4 else None
    print(f"Instructions (Ir) per request, {ops} requests per profile:\n")
    print("| component | placeholder Ir/request | share |" + (" plain Ir/request |" if plain else ""))
    print("|---|---:|---:|" + ("---:|" if plain else ""))
    for part in ("plugin", "library for the plugin", "driver's reparse handling", "rest", "total"):
        row = f"| {part} | {cloud[part] / ops:,.0f} | {100 * cloud[part] / cloud['total']:.2f}% |"
        if plain:
            row += f" {plain[part] / ops:,.0f} |"
        print(row)
    print(f"\nntfs_get_reparse_point calls from the driver per request: "
          f"{cloud['reparse lookups'] / ops:g} (placeholder)"
          + (f", {plain['reparse lookups'] / ops:g} (plain)" if plain else ""))
    for name, result in (("placeholder", cloud), ("plain", plain)):
        if result:
            made = ", ".join(f"{fn} {n:,}" for fn, n in sorted(result["requests"].items()))
            print(f"calls from the driver ({name}): {made or 'none'}")
    if plain:
        print(f"placeholder/plain instructions per request: {cloud['total'] / plain['total']:.3f} "
              f"(+{(cloud['total'] - plain['total']) / ops:,.0f} Ir)")
    print("\nBy object, self cost per request:\n")
    print("| object | placeholder |" + (" plain |" if plain else ""))
    print("|---|---:|" + ("---:|" if plain else ""))
    names = sorted(set(cloud["objects"]) | set(plain["objects"] if plain else []),
                   key=lambda n: -cloud["objects"].get(n, 0))
    for name in names:
        row = f"| {name} | {cloud['objects'].get(name, 0) / ops:,.0f} |"
        if plain:
            row += f" {plain['objects'].get(name, 0) / ops:,.0f} |"
        print(row)


if __name__ == "__main__":
    main(sys.argv)
