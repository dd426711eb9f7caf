// The floor of any scan of a volume: the bytes of its $MFT read as they lie
// on the disk, run after run, in reads of 1 MiB, with nothing done to them.
//
//   mft_read runs IMAGE       prints where the $MFT's data lies, from
//                             libntfs-3g: one "OFFSET LENGTH" line (bytes)
//                             per run
//   mft_read read IMAGE RUNS  reads those runs (a file in that form) and
//                             prints "BYTES SECONDS"
#include "ntfs_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <ntfs-3g/runlist.h>
}

namespace {

int runs(const char *image) {
    ntfs_volume *vol = ntfs_mount(image, NTFS_MNT_RDONLY);
    if (!vol) return std::perror(image), 1;
    // The whole runlist, not only the part the library has mapped so far.
    int status = ntfs_attr_map_whole_runlist(vol->mft_na) ? 1 : 0;
    if (status) std::perror("mapping the runlist of $MFT");
    const std::int64_t cluster = vol->cluster_size;
    std::int64_t left = vol->mft_na->initialized_size;
    for (const runlist_element *rl = vol->mft_na->rl; !status && rl && rl->length && left > 0;
         ++rl) {
        if (rl->lcn < 0) continue; // a hole: nothing on the disk
        const std::int64_t length = std::min(rl->length * cluster, left);
        std::printf("%" PRId64 " %" PRId64 "\n", rl->lcn * cluster, length);
        left -= length;
    }
    ntfs_umount(vol, FALSE);
    return status;
}

int read_runs(const char *image, const char *runs_file) {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    std::FILE *f = std::fopen(runs_file, "r");
    if (!f) return std::perror(runs_file), 1;
    for (std::int64_t offset, length;
         std::fscanf(f, "%" SCNd64 " %" SCNd64, &offset, &length) == 2;)
        runs.emplace_back(offset, length);
    std::fclose(f);
    const int fd = open(image, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::perror(image), 1;
    std::vector<char> buffer(1 << 20);
    std::uint64_t bytes = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto [offset, length] : runs) {
        for (std::int64_t at = 0; at < length;) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), length - at));
            const ssize_t n = pread(fd, buffer.data(), want, offset + at);
            if (n <= 0) {
                std::fprintf(stderr, "mft_read: %s: %s\n", image,
                             n < 0 ? std::strerror(errno) : "ends early");
                close(fd);
                return 1;
            }
            at += n;
            bytes += static_cast<std::uint64_t>(n);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    close(fd);
    std::printf("%" PRIu64 " %.3f\n", bytes, seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && !std::strcmp(argv[1], "runs")) return runs(argv[2]);
    if (argc == 4 && !std::strcmp(argv[1], "read")) return read_runs(argv[2], argv[3]);
    std::fprintf(stderr, "usage: mft_read runs IMAGE\n       mft_read read IMAGE RUNS\n");
    return 2;
}
