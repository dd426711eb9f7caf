#include "ntfsprogs.h"

#include "process.h"

namespace ntfsvol {

std::string check_volume(const std::string &image) {
    std::string output;
    return run({"ntfsfix", "-n", image}, &output) == 0 ? std::string() : output;
}

std::string ntfscat(const std::string &image, const std::string &path, std::string *content) {
    // Its messages go to stderr, which run() collects too: on success it has none.
    content->clear();
    if (run({"ntfscat", image, path}, content) == 0) return {};
    std::string problem = "ntfscat " + path + " failed: " + *content;
    content->clear();
    return problem;
}

} // namespace ntfsvol
