// Files written beside their target under a temporary name and renamed over it.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

namespace vuv {

// The folder holding path: "." for a bare name, "/" for a name at the root.
inline std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A temporary file removed when its holder goes out of scope unless it was kept (renamed
// over its target): a write that fails part-way, often on a full disk, leaves no partial
// copy behind to hold the space a retry needs. Made once the file is open, so a failed
// open never removes a file of that name that someone else owns.
class RemovedUnlessKept {
public:
    explicit RemovedUnlessKept(std::string path) : path_(std::move(path)) {}
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
    ~RemovedUnlessKept() {
        if (!kept_) ::unlink(path_.c_str());
    }

    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace vuv
