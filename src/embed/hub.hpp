// The model-hub cache and its download client.
//
// Cache layout (shared with the hub's own Python client, so a cache filled by either
// serves the other):
//   <root>/models--<org>--<name>/blobs/<etag>                 file contents, named by etag
//   <root>/models--<org>--<name>/snapshots/<commit>/<file>    relative symlink to the blob
//   <root>/models--<org>--<name>/refs/<branch or tag>         the commit it points at
// The root is $HF_HOME/hub, or ~/.cache/huggingface/hub when HF_HOME is unset.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "embed/error.hpp"

namespace vuv::embed {

namespace fs = std::filesystem;

// The environment the hub reads, captured once by the caller (getenv is not safe against
// a concurrent setenv, so it is read while the caller still holds the interpreter).
struct HubEnv {
    std::optional<std::string> hf_home;
    std::optional<std::string> home;      // $HOME; the password database is the fallback
    std::optional<std::string> endpoint;  // $HF_ENDPOINT
    std::optional<std::string> token;     // $HF_TOKEN, sent as a bearer token when set

    static HubEnv from_process();
};

// The cache root, or nullopt when neither HF_HOME nor a home directory is known.
std::optional<fs::path> cache_root(const HubEnv& env);

// "models--" + the model id with every "/" replaced by "--".
std::string repo_folder_name(std::string_view model_id);

// A revision may name a path component only when it is not empty and holds no "/", "\",
// ".." or NUL. Everything else is never joined into a path.
bool revision_is_path_safe(std::string_view revision);

// root/folder/snapshots/revision/file when the revision is path-safe and the file exists.
std::optional<fs::path> direct_snapshot_file(const fs::path& root, std::string_view model_id, std::string_view revision,
                                             std::string_view file);

// The cache's own lookup: the revision (a branch or tag) through refs/ to a commit, then
// that commit's snapshot; a commit hash is looked up directly.
std::optional<fs::path> cached_file(const fs::path& root, std::string_view model_id, std::string_view revision,
                                    std::string_view file);

// The online client: a cached copy when there is one, else a download of
// {endpoint}/{model id}/resolve/{revision}/{file} into the cache. The error is a text.
Result<fs::path, std::string> hub_get(const HubEnv& env, const fs::path& root, std::string_view model_id,
                                      std::string_view revision, std::string_view file);

}  // namespace vuv::embed
