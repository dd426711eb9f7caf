// cirrova-probe: tells udev whether an NTFS volume holds cloud-sync
// placeholders, so that a rule can send such volumes to ntfs-3g. It looks
// the sixteen cloud tags up in the volume's index of reparse points
// ($Extend/$Reparse, index $R), reading a bounded amount and writing
// nothing: the device is opened read-only.
//
//   cirrova-probe [--verbose] DEVICE
//
// prints, for IMPORT{program}:
//   CIRROVA_PLACEHOLDERS=yes|no|unknown
//                                no only when every index node read holds
//                                together; any inconsistency, or no $R
//                                index at all, is unknown
//   CIRROVA_PROBE_ERROR=WORD     with unknown only: read-error, not-ntfs,
//                                damaged, unsupported, no-reparse-index, open
// --verbose adds, on stderr, how many bytes it read and its bound.
// Exit status: 0 once it has answered for a volume, 1 when the device cannot
// be opened (the answer printed is then unknown), 2 for a usage error.

#include "ntfs_reader.h"
#include "version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

void answer(std::string_view placeholders, std::string_view error = {}) {
    std::printf("CIRROVA_PLACEHOLDERS=%.*s\n", int(placeholders.size()), placeholders.data());
    if (!error.empty()) std::printf("CIRROVA_PROBE_ERROR=%.*s\n", int(error.size()), error.data());
}

} // namespace

int main(int argc, char **argv) {
    const char *program = argc > 0 ? argv[0] : "cirrova-probe";
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("cirrova-probe %s\n", CIRROVA_VERSION);
        return 0;
    }
    const bool verbose = argc == 3 && std::strcmp(argv[1], "--verbose") == 0;
    if (argc != 2 + verbose || argv[argc - 1][0] == '-') {
        std::fprintf(stderr, "usage: %s [--verbose] DEVICE\n", program);
        return 2;
    }
    const char *device = argv[argc - 1];
    // O_NONBLOCK: a FIFO or a device that waits for a medium must not hang udev.
    const int fd = open(device, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, device, std::strerror(errno));
        answer("unknown", "open");
        return 1;
    }
    ntfs::VolumeReader reader(fd);
    bool yes = false;
    ntfs::ReadError error = reader.open();
    if (error == ntfs::ReadError::none) error = reader.has_cloud_reparse_points(&yes);
    close(fd);
    if (verbose)
        std::fprintf(stderr, "%s: %s: read %llu bytes (at most %llu)\n", program, device,
                     static_cast<unsigned long long>(reader.bytes_read()),
                     static_cast<unsigned long long>(ntfs::VolumeReader::MAX_PROBE_BYTES));
    if (error != ntfs::ReadError::none) {
        std::fprintf(stderr, "%s: %s: cannot tell: %s\n", program, device,
                     ntfs::name_of(error).data());
        answer("unknown", ntfs::name_of(error));
    } else {
        answer(yes ? "yes" : "no");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
